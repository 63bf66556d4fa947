// Parallel download lanes that stream into one writer.
//
// The files of a batch are downloaded at the same time, each lane (a
// separate connection to the server) on its own scoped thread, while the
// writer on the calling thread takes the files strictly in item order. A
// lane that is done with its file takes the next file nobody has started.
// Each file travels as frames (metadata, data chunks, digest) over its own
// channel of two slots; the lanes' progress and retry notices travel over one
// unbounded channel and are replayed on the writer's thread, so the job's
// observers only ever run there. The first failure anywhere stops the group
// and is the one reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/channel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/io.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::parallel {

// The largest data chunk of one frame.
inline constexpr std::size_t MAX_CHUNK = 65536;
// Frames that may wait in one file's channel.
inline constexpr std::size_t FRAMES_PER_FILE = 2;

// One message of a file's stream: exactly one `Metadata` first, zero or more
// `Data` and `Placed` pieces in file order, exactly one `Digest` last.
struct Frame {
    struct Metadata {
        std::uint64_t modified;  // Unix seconds (a default frame holds 0)
    };
    struct Data {
        std::vector<std::uint8_t> bytes;  // 1 to MAX_CHUNK bytes
    };
    struct Digest {
        std::string sha256;  // lower-case hexadecimal, as the manifest stores it
    };
    // The next `bytes` of the file, which the lane has written into the
    // writer's destination itself, where they belong, because the writer
    // was not ready for them.
    struct Placed {
        std::uint64_t bytes;
    };
    std::variant<Metadata, Data, Digest, Placed> value;
};

// A notice from a lane thread for the writer's thread.
struct Event {
    struct Transfer {
        transfer::Event event;
    };
    struct Retry {
        std::string label;
        unsigned attempt = 0;
    };
    std::variant<Transfer, Retry> value;
};

using Events = channel::Receiver<Event>;

// Replays every notice waiting on `events`, in arrival order and without
// blocking: transfer events through `transfer::emit`, retry notices through
// `retry::emit_attempt`, both to the calling thread's observers.
void forward_events(Events& events);

// The lane's sending end of one file's frames; as a byte sink it is the
// destination of a lane's copy.
class Pipe final : public io::Sink {
public:
    explicit Pipe(channel::Sender<Frame> sender) : sender_(std::move(sender)) {}
    Pipe(Pipe&&) noexcept = default;
    Pipe& operator=(Pipe&&) noexcept = default;

    // Blocks while two frames wait. A stop of the lane thread's current
    // handle (the group) fails with `cancel::cancelled_io`; a writer that no
    // longer reads this file fails with an I/O error of kind "broken pipe".
    void send(Frame frame);
    // Sends `bytes` as data frames of at most MAX_CHUNK bytes each; nothing
    // for empty input.
    void write_all(std::span<const std::uint8_t> bytes);
    void write_all(std::string_view bytes) { write_all(io::as_bytes(bytes)); }
    // Whether one frame can be sent now without waiting (the lane is the
    // channel's only sender, so the room stays until it sends).
    bool has_room() const { return sender_.has_room(); }
    using io::Sink::write;
    void write(io::Bytes bytes) override { write_all(bytes); }

private:
    channel::Sender<Frame> sender_;
};

// The writer's reader over one file's frames; as a byte source it yields
// the file's data.
class FileStream final : public io::Source {
public:
    FileStream(channel::Receiver<Frame> frames, Events& events, const cancel::Cancellation& group)
        : frames_(std::move(frames)), events_(events), group_(group) {}

    // The next frame. While it waits (in 50 ms steps) it replays the lanes'
    // notices and watches for a stop of the writer's job or of the group
    // (`Cancelled`). A lane that ended without its next frame gives
    // "Remote file stream ended prematurely".
    Frame receive();
    // The metadata frame that opens the file: its modification time.
    // Anything else gives "Missing remote file metadata".
    std::uint64_t receive_metadata();
    // The file's data; 0 once the data has ended (or for an empty buffer).
    // Every failure is an I/O error of kind "other".
    std::size_t read(io::MutableBytes buffer) override;
    // The same data lent from the frame it came in, at most scratch.size()
    // bytes, so that the lane's copy is the only one.
    io::Bytes read_view(io::MutableBytes scratch) override;
    // The data as `read_view` lends it, or a count of bytes the lane placed
    // itself (`Frame::Placed`), which the plain reads refuse as an I/O error
    // of kind "other"; both empty once the data has ended.
    struct Piece {
        io::Bytes data;
        std::uint64_t placed = 0;
    };
    Piece next_piece(std::size_t most);
    // After the listed size was read: the lane's digest text. Data left
    // over gives "Remote file exceeded its expected size".
    std::string finish();

private:
    // Makes the current chunk hold unread bytes, or `placed_` a count; false
    // once the data has ended.
    bool fill();

    channel::Receiver<Frame> frames_;
    Events& events_;
    const cancel::Cancellation& group_;
    std::vector<std::uint8_t> chunk_;
    std::size_t position_ = 0;
    std::uint64_t placed_ = 0;   // from a `Placed` frame, not taken yet
    std::optional<Frame> held_;  // the digest, once the data has ended
};

namespace detail {

// What `stream` and its lane threads share.
struct Group {
    Group() : handle(cancel::Cancellation::child()) {}

    cancel::Cancellation handle;  // a child of the caller's current handle
    std::mutex mutex;
    std::optional<Error> first_error;

    // A lane failed: the first failure while the group runs is kept and
    // stops the group; later ones (usually follow-ups of that stop) are not.
    void fail(Error error);
    // The writer failed: stop the group. Taken under the same lock, so that
    // no lane failure counts as first after it.
    void stop();
};

// The files' sending ends, each taken by the one lane thread that starts
// the file: file k by the k-th thread first, then the rest in item order by
// whichever thread is free.
struct Queue {
    std::vector<channel::Sender<Frame>> senders;
    std::atomic<std::size_t> next{0};
};

using Work = std::function<void(std::size_t index, Pipe&)>;

// The lanes' threads. Ending it drops the receiving ends still held (so that
// a lane blocked on a full channel wakes up) and then joins every thread.
class Threads {
public:
    explicit Threads(std::vector<channel::Receiver<Frame>>& receivers) : receivers_(receivers) {}
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads();

    void reserve(std::size_t count) { threads_.reserve(count); }
    // Starts one lane thread: it enters the group handle and `language`,
    // forwards its transfer and retry notices over `events`, and runs `work`
    // for file `first` and then for the files it takes from `queue`, each
    // unless the group is already stopped; the first failure is recorded in
    // the group and ends the thread.
    void start(Group& group, i18n::Language language, const channel::Sender<Event>& events, Queue& queue,
               std::size_t first, Work work);

private:
    std::vector<channel::Receiver<Frame>>& receivers_;
    std::vector<std::thread> threads_;
};

template <class Job, class Lane>
void run_job(Job& job, Lane& lane, std::size_t index, Pipe& pipe) {
    using Result = std::invoke_result_t<Job&, Lane&, std::size_t, Pipe&>;
    if constexpr (std::is_void_v<Result>) {
        job(lane, index, pipe);
    } else {
        static_assert(std::is_convertible_v<Result, std::string>, "a lane job returns its digest text or nothing");
        std::string digest = job(lane, index, pipe);
        pipe.send(Frame{Frame::Digest{std::move(digest)}});
    }
}

}  // namespace detail

namespace detail {

template <class Lane, class Job, class Consume>
auto run_stream(std::span<Lane> lanes, std::size_t count, Job& job, Consume& consume)
    -> std::vector<std::invoke_result_t<Consume&, std::size_t, FileStream&>> {
    using Record = std::invoke_result_t<Consume&, std::size_t, FileStream&>;
    detail::Group group;
    auto [event_sender, events] = channel::unbounded<Event>();
    const i18n::Language language = i18n::current();
    const std::size_t used = std::min(count, lanes.size());
    std::vector<channel::Receiver<Frame>> receivers;
    std::vector<Record> records;
    std::optional<Error> failure;
    detail::Queue queue;
    {
        detail::Threads threads(receivers);
        try {
            receivers.reserve(count);
            records.reserve(count);
            queue.senders.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto [frames, receiver] = channel::bounded<Frame>(FRAMES_PER_FILE);
                receivers.push_back(std::move(receiver));
                queue.senders.push_back(std::move(frames));
            }
            queue.next = used;
            threads.reserve(used);
            for (std::size_t k = 0; k < used; ++k)
                threads.start(group, language, event_sender, queue, k, [&job, &lane = lanes[k]](std::size_t i, Pipe& pipe) {
                    detail::run_job(job, lane, i, pipe);
                });
        } catch (...) {
            failure = current_error();
            group.stop();
        }
        for (std::size_t i = 0; i < count && !failure; ++i) {
            FileStream file(std::move(receivers[i]), events, group.handle);
            try {
                records.push_back(consume(i, file));
            } catch (...) {
                // The group is stopped while this file's channel is still
                // open, so its lane cannot count the writer's departure as a
                // failure of its own.
                failure = current_error();
                group.stop();
            }
        }
        // Leaving the scope drops the remaining receiving ends and joins.
    }
    try {
        forward_events(events);
    } catch (...) {
        if (!failure) failure = current_error();
    }
    if (cancel::stop_requested()) throw cancel::cancelled();
    {
        std::lock_guard lock(group.mutex);
        if (group.first_error) throw *group.first_error;
    }
    if (failure) throw *failure;
    return records;
}

}  // namespace detail

// Downloads `count` files at once, file i on `lanes[i]`, and hands them to
// `consume` on the calling thread in item order. Returns the results of
// `consume`, in item order.
//
// `job(lane, index, pipe)` runs on the lane's own thread (several at once,
// so it must be safe to call concurrently) and sends the file's metadata and
// data frames; when it returns a digest text, the lane thread sends it as the
// closing frame, otherwise the job sends the digest itself. `consume(index,
// file)` reads the file through the `FileStream`.
//
// Failures: more files than lanes gives "Each concurrent file requires its
// own transfer lane" before any thread starts; a stop of the caller's job
// gives `Cancelled`; otherwise the first failure wins, a lane's or the
// writer's.
template <class Lane, class Job, class Consume>
auto stream(std::span<Lane> lanes, std::size_t count, Job job, Consume consume)
    -> std::vector<std::invoke_result_t<Consume&, std::size_t, FileStream&>> {
    if (count > lanes.size()) throw Error("Each concurrent file requires its own transfer lane");
    return detail::run_stream(lanes, count, job, consume);
}

// The same for any number of files: one thread per lane, each lane on one
// file at a time. File k starts on `lanes[k]`; a lane whose file is done
// (the writer holding at most the last two of its frames) takes the next
// file in item order that no lane has started, so that no lane waits for
// the others' files before its next one. A lane's thread ends at its first
// failure. Each file's channel holds at most two frames; a file with data
// has at least three, so its lane cannot end it before the writer reaches
// it, and at most two data chunks wait per lane (the end of its last file
// and the start of the current one).
template <class Lane, class Job, class Consume>
auto stream_queued(std::span<Lane> lanes, std::size_t count, Job job, Consume consume)
    -> std::vector<std::invoke_result_t<Consume&, std::size_t, FileStream&>> {
    if (count > 0 && lanes.empty()) throw Error("Each concurrent file requires its own transfer lane");
    return detail::run_stream(lanes, count, job, consume);
}

}  // namespace wick_core::parallel
