/*
 * Turns the life of a transfer into events and hands them synchronously to the one observer its
 * thread holds. The guard from observe puts the earlier observer back, so guards must end in
 * reverse order on the thread that made them. A Transfer keeps a single event and rewrites its
 * status, time and count before sending it again. After start come calls of advance, and then
 * complete, skip or the destructor closes the transfer.
 */
#include "wick_core/transfer.hpp"

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"

namespace wick_core::transfer {

namespace {

// Empty until observe is called on this thread, and emit then drops events. A new thread does not
// inherit the observer of the thread that started it.
thread_local Observer OBSERVER;

constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};

// Every key but `total` is required, reported in key order.
constexpr auto EVENT = json::record<Event>("struct Event",
                                           json::field("phase", &Event::phase),
                                           json::field("path", &Event::path),
                                           json::field("status", &Event::status),
                                           json::field("bytes", &Event::bytes),
                                           json::field("total", &Event::total),
                                           json::field("index", &Event::index),
                                           json::field("count", &Event::count),
                                           json::field("elapsed_ms", &Event::elapsed_ms),
                                           json::field("reason", &Event::reason))
                           .missing_at_once();

}  // namespace

json::Ordered Event::to_json() const { return EVENT.write(*this); }

std::string Event::to_json_text() const { return EVENT.compact(*this); }

Event Event::from_json(const json::Value& value) { return EVENT.read(value); }

Event Event::parse(std::string_view text) { return EVENT.parse(text); }

Observation::~Observation() { OBSERVER = std::move(previous_); }

Observation observe(Observer observer) {
    // The old observer is moved out before its slot is overwritten. The guard is built directly in
    // the caller's variable, so no temporary guard can restore the old observer too early.
    Observer previous = std::move(OBSERVER);
    OBSERVER = std::move(observer);
    return Observation(std::move(previous));
}

void emit(const Event& event) {
    if (OBSERVER) OBSERVER(event);
}

void skipped(std::string_view path, std::string_view reason) {
    Event event;
    event.phase = i18n::text("Обход файлов", "Scanning files");
    event.path = utf8_lossy(path);
    event.status = "skipped";
    event.reason = reason;
    emit(event);
}

Transfer::Transfer(Event event) : event_(std::move(event)) {}

Transfer Transfer::start(std::string phase, std::string path, std::optional<std::uint64_t> total,
                         std::uint64_t index, std::uint64_t count) {
    Event event;
    event.phase = std::move(phase);
    event.path = std::move(path);
    event.status = "started";
    event.total = total;
    event.index = index;
    event.count = count;
    Transfer transfer(std::move(event));
    emit(transfer.event_);
    // The clock starts once the observer has taken "started", so the time it spent there counts
    // neither as elapsed time nor towards the first progress interval.
    transfer.started_ = Clock::now();
    transfer.last_progress_ = transfer.started_;
    return transfer;
}

Transfer::Transfer(Transfer&& other) noexcept
    : event_(std::move(other.event_)),
      started_(other.started_),
      last_progress_(other.last_progress_),
      finished_(other.finished_) {
    other.finished_ = true;  // the moved-from tracker says nothing more
}

Transfer::~Transfer() {
    if (finished_) return;
    // Building the message or running the observer may throw, and an exception leaving a
    // destructor would end the process.
    try {
        if (cancel::stop_requested()) {
            // Lanes stopped because another one failed were not stopped by
            // the user, and the job may well go on to finish.
            event_.reason = cancel::stopped_from_root()
                                ? cancel::Cancelled().message()
                                : std::string(i18n::text(
                                      "Остановлено из-за сбоя в другой части копирования; подробности в результате задания",
                                      "Stopped because another part of the backup failed. See the job result for details"));
            send("stopped");
        } else {
            event_.reason = i18n::text("Передача не завершена; подробности в результате задания",
                                       "The transfer did not finish. See the job result for details");
            send("failed");
        }
    } catch (...) {
        // A destructor may run during unwinding; the job's error says the rest.
    }
}

void Transfer::send(std::string_view status, Clock::time_point at) {
    event_.status.assign(status);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - started_);
    event_.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
    emit(event_);
}

void Transfer::advance(std::uint64_t bytes) {
    // Stored even when nothing is sent, so the final event carries the latest count. With calls
    // 50, 150 and 210 ms after the start, just the third sends "progress", and the next interval
    // is measured from 210.
    event_.bytes = bytes;
    const auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress_) < PROGRESS_INTERVAL) return;
    last_progress_ = now;
    // The time the throttle measured, so reported progress keeps its spacing.
    send("progress", now);
}

void Transfer::complete() {
    // Set before sending: should the observer throw, the destructor finds the transfer finished
    // and sends no second final event. The same order holds in skip.
    finished_ = true;
    send("completed");
}

void Transfer::skip(std::string reason) {
    finished_ = true;
    event_.reason = std::move(reason);
    send("skipped");
}

}  // namespace wick_core::transfer
