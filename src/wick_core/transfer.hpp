// Progress events of transfers: one "started", throttled "progress" while
// bytes flow, and exactly one final event per file or object. Events go to a
// per-thread observer (the job log on a worker thread, a forwarder on a lane
// thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/text.hpp"

namespace wick_core::transfer {

// One progress record; its JSON form is embedded in every job-log line.
struct Event {
    std::string phase;  // what is being done, in the building thread's language
    std::string path;   // the file's path or the object's key
    std::string status;  // "started", "progress", "completed", "skipped", "stopped", "failed"
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;  // none when the size is unknown
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    std::uint64_t elapsed_ms = 0;
    std::string reason;  // empty unless skipped, stopped or failed

    bool operator==(const Event&) const = default;

    // The nine keys in their fixed order; `total` is null when unknown.
    json::Ordered to_json() const;
    // The compact text of `to_json`.
    std::string to_json_text() const;
    // Keys in any order, unknown keys ignored; every key but `total` is
    // required, and a key given twice is refused by the parser.
    static Event from_json(const json::Value& value);
    static Event parse(std::string_view text);
};

using Observer = std::function<void(const Event&)>;

// Restores the thread's previous transfer observer.
class Observation {
public:
    explicit Observation(Observer previous) : previous_(std::move(previous)) {}
    Observation(Observation&&) = delete;
    ~Observation();

private:
    Observer previous_;
};

// Installs `observer` for the calling thread until the guard ends. The
// observer runs synchronously inside the data loop: keep it quick, and do not
// install or remove observers from it.
[[nodiscard]] Observation observe(Observer observer);

// Hands a ready event to the thread's observer, if any.
void emit(const Event& event);

// `bytes` read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD
// (the foundations' helper): paths of events and of log files are shown
// through it.
using text::utf8_lossy;

// Emits one stand-alone "skipped" event for an item that is not transferred
// at all. `path` is taken as bytes; invalid UTF-8 becomes U+FFFD.
void skipped(std::string_view path, std::string_view reason);

// The live tracker of one transfer. Dropping it unfinished sends "stopped"
// (the job has a stop request) or "failed", so every transfer leaves a final
// event; the real error travels in the job's result.
class Transfer {
public:
    // Sends "started" with 0 bytes.
    static Transfer start(std::string phase, std::string path, std::optional<std::uint64_t> total,
                          std::uint64_t index, std::uint64_t count);

    Transfer(Transfer&& other) noexcept;
    Transfer& operator=(Transfer&&) = delete;
    Transfer(const Transfer&) = delete;
    ~Transfer();

    // Sets the status and the elapsed time up to `at`, when the event
    // happened, and hands the event on.
    void send(std::string_view status,
              std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // Records the running byte count; sends "progress" when 200 ms have
    // passed since the last one (or the start). In between it only stores the
    // count and reads the clock.
    void advance(std::uint64_t bytes);
    void complete();
    void skip(std::string reason);

    const Event& event() const { return event_; }
    bool finished() const { return finished_; }

private:
    using Clock = std::chrono::steady_clock;
    explicit Transfer(Event event);

    Event event_;
    Clock::time_point started_;
    Clock::time_point last_progress_;
    bool finished_ = false;
};

}  // namespace wick_core::transfer
