// Test labels: concurrency
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/parallel.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/transfer.hpp"

using namespace wick_core;
using namespace std::chrono_literals;
using parallel::FileStream;
using parallel::Frame;
using parallel::Pipe;

namespace {

// An in-memory lane: it sends `content` (in pieces of `piece` bytes) and the
// digest "digest:<index>", or misbehaves as asked.
struct MemoryLane {
    std::string content;
    std::uint64_t modified = 0;
    std::size_t piece = parallel::MAX_CHUNK;
    enum class Mode {
        normal,
        fail_at_once,          // throws `failure` before sending anything
        fail_after_stop,       // waits for the group's stop, then throws `failure`
        hang_until_stop,       // sends the metadata, then sleeps until stopped
        no_metadata,           // data first
        metadata_twice,
        no_digest,             // ends after the data
    } mode = Mode::normal;
    std::string failure;
    const std::atomic<bool>* after = nullptr;  // starts only once this is set
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};

    MemoryLane() = default;
    explicit MemoryLane(std::string data, Mode m = Mode::normal, std::string error = {})
        : content(std::move(data)), mode(m), failure(std::move(error)) {}
    MemoryLane(MemoryLane&& other) noexcept
        : content(std::move(other.content)), modified(other.modified), piece(other.piece), mode(other.mode),
          failure(std::move(other.failure)), after(other.after) {}
};

struct EndMark {
    std::atomic<bool>& ended;
    ~EndMark() { ended = true; }
};

void send_content(MemoryLane& lane, Pipe& pipe) {
    std::string_view rest = lane.content;
    while (!rest.empty()) {
        auto n = std::min(rest.size(), lane.piece);
        pipe.write_all(rest.substr(0, n));
        rest.remove_prefix(n);
    }
}

void wait_for_stop() {
    // The lane's current handle is the group; only a stop ends the sleep
    // within the test's lifetime.
    cancel::sleep(std::chrono::hours(1));
}

auto memory_job = [](MemoryLane& lane, std::size_t index, Pipe& pipe) -> std::string {
    lane.ran = true;
    EndMark mark{lane.ended};
    while (lane.after && !*lane.after) cancel::sleep(1ms);
    using Mode = MemoryLane::Mode;
    switch (lane.mode) {
        case Mode::fail_at_once:
            throw Error(lane.failure);
        case Mode::fail_after_stop:
            while (!cancel::stop_requested()) std::this_thread::sleep_for(1ms);
            throw Error(lane.failure);
        case Mode::hang_until_stop:
            pipe.send(Frame{Frame::Metadata{lane.modified}});
            wait_for_stop();
            break;
        case Mode::no_metadata:
            send_content(lane, pipe);
            break;
        case Mode::metadata_twice:
            pipe.send(Frame{Frame::Metadata{lane.modified}});
            pipe.send(Frame{Frame::Metadata{lane.modified}});
            break;
        default:
            pipe.send(Frame{Frame::Metadata{lane.modified}});
            send_content(lane, pipe);
            if (lane.mode == Mode::no_digest) throw Error("lane gave up");
            break;
    }
    return "digest:" + std::to_string(index);
};

struct Record {
    std::uint64_t modified;
    std::string data;
    std::string digest;
};

// With `lend`, through views the stream lends, which must fit the scratch
// buffer offered.
std::string read_exact(io::Source& file, std::uint64_t size, bool lend = false) {
    std::string out;
    std::vector<std::uint8_t> buffer(8192);
    while (out.size() < size) {
        auto want = std::min<std::uint64_t>(buffer.size(), size - out.size());
        auto scratch = std::span(buffer).first(static_cast<std::size_t>(want));
        io::Bytes data = lend ? file.read_view(scratch) : scratch.first(file.read(scratch));
        if (data.empty()) break;
        EXPECT_LE(data.size(), scratch.size());
        out.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    return out;
}

// The writer: reads each file's listed size (by default its real size).
auto writer(std::vector<std::uint64_t> sizes, bool lend = false) {
    return [sizes, lend](std::size_t index, FileStream& file) {
        Record record;
        record.modified = file.receive_metadata();
        record.data = read_exact(file, sizes.at(index), lend);
        record.digest = file.finish();
        return record;
    };
}

std::vector<MemoryLane> lanes_of(std::vector<std::string> contents) {
    std::vector<MemoryLane> lanes;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        lanes.emplace_back(std::move(contents[i]));
        lanes.back().modified = 1000 + i;
    }
    return lanes;
}

std::vector<std::uint64_t> sizes_of(const std::vector<MemoryLane>& lanes) {
    std::vector<std::uint64_t> sizes;
    for (const auto& lane : lanes) sizes.push_back(lane.content.size());
    return sizes;
}

std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 61);
    return out;
}

// Runs the batch and returns its error's full text ("" on success).
template <class Consume>
std::string failure_of(std::vector<MemoryLane>& lanes, Consume consume) {
    try {
        parallel::stream(std::span(lanes), lanes.size(), memory_job, consume);
    } catch (const Error& error) {
        return error.full();
    }
    return "";
}

template <class Call>
std::string error_text(Call call) {
    try {
        call();
    } catch (const Error& error) {
        return error.full();
    }
    return "";
}

bool all_ended(const std::vector<MemoryLane>& lanes) {
    for (const auto& lane : lanes)
        if (lane.ran && !lane.ended) return false;
    return true;
}

}  // namespace

TEST(Stream, MoreFilesThanLanesFailsBeforeAnyThread) {
    auto lanes = lanes_of({"a", "b"});
    std::atomic<int> jobs{0}, consumed{0};
    try {
        parallel::stream(
            std::span(lanes), 3,
            [&](MemoryLane&, std::size_t, Pipe&) { ++jobs; },
            [&](std::size_t, FileStream&) { return ++consumed; });
        FAIL() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.full(), "Each concurrent file requires its own transfer lane");
    }
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(consumed, 0);
}

TEST(Stream, DeliversEveryFileInItemOrder) {
    // Sizes around the chunk limit, an empty file, and lanes whose data come
    // in small pieces.
    auto lanes = lanes_of({pattern(200000, 'a'), "", pattern(parallel::MAX_CHUNK, 'b'), pattern(1, 'c'),
                           pattern(parallel::MAX_CHUNK + 1, 'd'), pattern(5000, 'e')});
    lanes[5].piece = 7;
    const auto sizes = sizes_of(lanes);
    // Only the first four lanes are used, so a batch may be smaller than its lanes.
    for (std::size_t count : {lanes.size(), std::size_t{4}, std::size_t{0}}) {
        // The batch of four reads through lent views.
        auto records = parallel::stream(std::span(lanes), count, memory_job, writer(sizes, count == 4));
        ASSERT_EQ(records.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(records[i].modified, 1000 + i);
            EXPECT_TRUE(records[i].data == lanes[i].content) << "file " << i;
            EXPECT_EQ(records[i].digest, "digest:" + std::to_string(i));
        }
    }
}

TEST(Stream, FrameOrderAndSizeFaults) {
    using Mode = MemoryLane::Mode;
    struct Case {
        Mode mode;
        std::size_t piece;
        std::int64_t size_delta;  // listed size minus the lane's real size
        std::string error;
    };
    const Case cases[] = {
        // One byte too many, within the last chunk and as a chunk of its own.
        {Mode::normal, parallel::MAX_CHUNK, -1, "Remote file exceeded its expected size"},
        {Mode::normal, 99, -1, "Remote file exceeded its expected size"},
        {Mode::no_metadata, parallel::MAX_CHUNK, 0, "Missing remote file metadata"},
        {Mode::metadata_twice, parallel::MAX_CHUNK, 0, "Unexpected remote file metadata"},
    };
    for (const auto& c : cases) {
        std::vector<MemoryLane> lanes;
        lanes.emplace_back(pattern(100, 'x'), c.mode);
        lanes[0].piece = c.piece;
        std::vector<std::uint64_t> sizes{static_cast<std::uint64_t>(100 + c.size_delta)};
        EXPECT_EQ(failure_of(lanes, writer(sizes)), c.error);
    }
}

TEST(Stream, LaneEndingWithoutItsDigestIsPrematureUnlessItsErrorCameFirst) {
    // The lane's own failure is recorded first and wins.
    std::vector<MemoryLane> lanes;
    lanes.emplace_back(pattern(10, 'x'), MemoryLane::Mode::no_digest);
    EXPECT_EQ(failure_of(lanes, writer(sizes_of(lanes))), "lane gave up");

    // A lane that ends quietly without its digest.
    auto quiet = lanes_of({"abc"});
    try {
        parallel::stream(
            std::span(quiet), 1,
            [](MemoryLane& lane, std::size_t, Pipe& pipe) {
                pipe.send(Frame{Frame::Metadata{1}});
                pipe.write_all(lane.content);
            },
            writer(sizes_of(quiet)));
        FAIL() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Remote file stream ended prematurely");
    }
}

TEST(Stream, LaneFailingWhileTheWriterIsOnAnEarlierFileWins) {
    using Mode = MemoryLane::Mode;
    // The writer is either waiting for file 0's frames or busy between two
    // reads of file 0 when lane 1 fails: its next read ends with the stop,
    // and the batch reports the lane's error.
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "writer busy" : "writer waiting");
        std::vector<MemoryLane> lanes;
        lanes.emplace_back(pattern(300000, 'a'), busy ? Mode::normal : Mode::hang_until_stop);
        lanes.emplace_back("", Mode::fail_at_once, "lane 1 lost its connection");
        lanes.emplace_back(pattern(300000, 'c'));
        std::atomic<bool> writing{false};
        if (busy) lanes[1].after = &writing;
        bool read_stopped = false;
        auto consume = [&](std::size_t index, FileStream& file) {
            try {
                Record record;
                record.modified = file.receive_metadata();
                record.data = read_exact(file, 1000);
                if (index == 0 && busy) {
                    writing = true;  // lane 1 fails now, while this file is being appended
                    while (!lanes[1].ended) std::this_thread::sleep_for(1ms);
                }
                record.data += read_exact(file, lanes[index].content.size() - 1000);
                record.digest = file.finish();
                return record;
            } catch (const Error& error) {
                read_stopped = cancel::is_cancelled(error);
                throw;
            }
        };
        EXPECT_EQ(failure_of(lanes, consume), "lane 1 lost its connection");
        EXPECT_TRUE(read_stopped);
        EXPECT_TRUE(all_ended(lanes));
    }
}

TEST(Stream, OnlyTheFirstOfTwoLaneFailuresIsReported) {
    using Mode = MemoryLane::Mode;
    std::vector<MemoryLane> lanes;
    lanes.emplace_back(pattern(300000, 'a'));
    lanes.emplace_back("", Mode::fail_after_stop, "second failure");
    lanes.emplace_back("", Mode::fail_at_once, "first failure");
    lanes[2].after = &lanes[1].ran;  // both lanes are at work when the first fails
    EXPECT_EQ(failure_of(lanes, writer(sizes_of(lanes))), "first failure");
    EXPECT_TRUE(lanes[1].ran);
    EXPECT_TRUE(all_ended(lanes));
}

TEST(Stream, WriterFailingFirstReportsItsOwnError) {
    // Every lane has more than two frames to send, so they block on their
    // channels until the writer's failure releases them.
    auto lanes = lanes_of({pattern(500000, 'a'), pattern(500000, 'b'), pattern(500000, 'c')});
    const auto sizes = sizes_of(lanes);
    auto consume = [&](std::size_t index, FileStream& file) {
        Record record;
        record.modified = file.receive_metadata();
        record.data = read_exact(file, 1000);
        if (index == 1) throw Error("No space left on the archive disk");
        record.data += read_exact(file, sizes[index] - 1000);
        record.digest = file.finish();
        return record;
    };
    EXPECT_EQ(failure_of(lanes, consume), "No space left on the archive disk");
    EXPECT_TRUE(all_ended(lanes));
}

TEST(Stream, StopOfTheJobEndsEveryThreadAndReportsCancelled) {
    using Mode = MemoryLane::Mode;
    std::vector<MemoryLane> lanes;
    lanes.emplace_back(pattern(1000000, 'a'));
    lanes.emplace_back(pattern(10, 'b'), Mode::hang_until_stop);
    lanes.emplace_back(pattern(1000000, 'c'));
    const auto sizes = sizes_of(lanes);

    cancel::Cancellation job;
    auto scope = job.enter();
    std::atomic<bool> reading{false};
    std::thread stopper([&] {
        for (int i = 0; i < 20000 && !reading; ++i) std::this_thread::sleep_for(1ms);
        job.request();
    });
    auto consume = [&](std::size_t index, FileStream& file) {
        Record record;
        record.modified = file.receive_metadata();
        record.data = read_exact(file, 100);
        reading = true;
        record.data += read_exact(file, sizes[index] - 100);
        record.digest = file.finish();
        return record;
    };
    std::string failure;
    try {
        parallel::stream(std::span(lanes), lanes.size(), memory_job, consume);
    } catch (const Error& error) {
        EXPECT_TRUE(cancel::is_cancelled(error)) << error.full();
        failure = error.full();
    }
    stopper.join();
    EXPECT_EQ(failure, "Копирование остановлено пользователем");
    EXPECT_TRUE(all_ended(lanes));

    // A job stopped before the batch starts runs no lane work at all.
    auto more = lanes_of({"x", "y"});
    EXPECT_EQ(failure_of(more, writer(sizes_of(more))), "Копирование остановлено пользователем");
    EXPECT_FALSE(more[0].ran || more[1].ran);
}

TEST(Stream, LaneNoticesReachTheWriterThreadWhileItWaits) {
    // Lane 0 holds its data back until the writer's observer has seen its
    // notices: they must arrive while the writer waits for that lane's frames.
    const auto writer_thread = std::this_thread::get_id();
    std::atomic<bool> seen_progress{false}, seen_retry{false}, seen_while_waiting{false};
    std::vector<std::string> log;
    auto transfers = transfer::observe([&](const transfer::Event& event) {
        EXPECT_EQ(std::this_thread::get_id(), writer_thread);
        log.push_back(event.path + " " + event.status);
        if (event.status == "progress") seen_progress = true;
    });
    auto retries = retry::observe([&](std::string_view label, unsigned attempt) {
        EXPECT_EQ(std::this_thread::get_id(), writer_thread);
        log.push_back(std::string(label) + " " + std::to_string(attempt));
        seen_retry = true;
    });
    auto lanes = lanes_of({"file zero", "file one"});
    auto job = [&](MemoryLane& lane, std::size_t index, Pipe& pipe) -> std::string {
        auto t = transfer::Transfer::start("Скачивание", "f" + std::to_string(index), lane.content.size(), index, 2);
        if (index == 0) {
            retry::emit_attempt("Connecting over SFTP", 2);
            cancel::sleep(250ms);
            t.advance(3);  // 200 ms have passed: a progress event
            for (int i = 0; i < 20000 && !(seen_progress && seen_retry); ++i) cancel::sleep(1ms);
            seen_while_waiting = seen_progress && seen_retry;
        }
        pipe.send(Frame{Frame::Metadata{lane.modified}});
        pipe.write_all(lane.content);
        t.advance(lane.content.size());
        t.complete();
        return "d";
    };
    auto records = parallel::stream(std::span(lanes), 2, job, writer(sizes_of(lanes)));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(seen_while_waiting);
    // Every notice arrived, the last ones through the final replay.
    auto count = [&](const std::string& line) { return std::count(log.begin(), log.end(), line); };
    EXPECT_EQ(count("f0 started"), 1);
    EXPECT_EQ(count("f0 progress"), 1);
    EXPECT_EQ(count("f0 completed"), 1);
    EXPECT_EQ(count("f1 started"), 1);
    EXPECT_EQ(count("f1 completed"), 1);
    EXPECT_EQ(count("Connecting over SFTP 2"), 1);
}

TEST(Stream, LanesSpeakTheCallersLanguage) {
    for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
        std::vector<std::string> reasons;
        auto transfers = transfer::observe([&](const transfer::Event& event) {
            if (event.status == "failed") reasons.push_back(event.reason);
        });
        auto lanes = lanes_of({"abc"});
        std::string failure = i18n::with_language(language, [&] {
            try {
                parallel::stream(
                    std::span(lanes), 1,
                    [](MemoryLane&, std::size_t, Pipe&) {
                        auto t = transfer::Transfer::start("p", "f", 3, 1, 1);
                        throw Error(i18n::format("Не удалось скопировать {}", "Could not copy {}", "f"));
                    },
                    writer(sizes_of(lanes)));
            } catch (const Error& error) {
                return error.full();
            }
            return std::string();
        });
        const bool english = language == i18n::Language::English;
        EXPECT_EQ(failure, english ? "Could not copy f" : "Не удалось скопировать f");
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0], english ? "The transfer did not finish. See the job result for details"
                                      : "Передача не завершена; подробности в результате задания");
    }
}

// A lane of a queued stream: it sends file i's own content, and notes which
// files it took and whether two threads ever used it at once.
struct QueueLane {
    std::vector<std::size_t> taken;
    std::atomic<bool> busy{false};
    bool shared = false;
};

TEST(StreamQueued, LanesTakeTheNextFileWhenDoneAndTheWriterGetsEveryFileInOrder) {
    // Empty files, files of one frame and files of several frames.
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < 23; ++i)
        contents.push_back(pattern(i % 3 == 0 ? 0 : i % 3 == 1 ? 100 + i : 3 * parallel::MAX_CHUNK + i,
                                   static_cast<char>('a' + i)));
    std::vector<std::uint64_t> sizes;
    for (const auto& content : contents) sizes.push_back(content.size());
    std::vector<QueueLane> lanes(3);
    // File 1 is slow: the lanes of files 0 and 2 go on without it, as far as
    // the writer, which waits for file 1, lets them.
    std::atomic<bool> file_3_started{false};
    auto job = [&](QueueLane& lane, std::size_t index, Pipe& pipe) -> std::string {
        if (lane.busy.exchange(true)) lane.shared = true;
        lane.taken.push_back(index);
        if (index == 3) file_3_started = true;
        if (index == 1)
            while (!file_3_started) std::this_thread::sleep_for(1ms);
        pipe.send(Frame{Frame::Metadata{1000 + index}});
        pipe.write_all(contents[index]);
        lane.busy = false;
        return "digest:" + std::to_string(index);
    };
    auto records = parallel::stream_queued(std::span(lanes), contents.size(), job, writer(sizes));
    ASSERT_EQ(records.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(records[i].modified, 1000 + i);
        EXPECT_TRUE(records[i].data == contents[i]) << "file " << i;
        EXPECT_EQ(records[i].digest, "digest:" + std::to_string(i));
    }
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < lanes.size(); ++k) {
        EXPECT_FALSE(lanes[k].shared) << "lane " << k;
        ASSERT_FALSE(lanes[k].taken.empty()) << "lane " << k;
        EXPECT_EQ(lanes[k].taken.front(), k);
        EXPECT_TRUE(std::is_sorted(lanes[k].taken.begin(), lanes[k].taken.end())) << "lane " << k;
        all.insert(all.end(), lanes[k].taken.begin(), lanes[k].taken.end());
    }
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
    EXPECT_EQ(all.size(), contents.size());

    // No lanes for some files is refused; no files need no lanes.
    std::vector<QueueLane> none;
    EXPECT_EQ(error_text([&] { parallel::stream_queued(std::span(none), 1, job, writer(sizes)); }),
              "Each concurrent file requires its own transfer lane");
    EXPECT_TRUE(parallel::stream_queued(std::span(none), 0, job, writer(sizes)).empty());
}

TEST(StreamQueued, LaneFailingOnALaterFileWinsAndStartsNoMoreFiles) {
    // The lane of file 0 fails on the next file it takes (file 2) while the
    // writer still waits inside file 1: the batch reports the lane's error,
    // not the closed channel the writer finds, and no file after it starts.
    // File 1 holds its lane until the failure has stopped the group; it may
    // also never start, when its lane's thread comes up only after the stop.
    std::vector<QueueLane> lanes(2);
    std::mutex started_mutex;
    std::set<std::size_t> started;
    auto job = [&](QueueLane&, std::size_t index, Pipe& pipe) -> std::string {
        {
            std::lock_guard lock(started_mutex);
            started.insert(index);
        }
        if (index == 2) throw Error("Could not copy file 2");
        pipe.send(Frame{Frame::Metadata{index}});
        if (index == 1) {
            pipe.write_all(pattern(10, 'x'));
            while (!cancel::stop_requested()) std::this_thread::sleep_for(1ms);
        }
        pipe.write_all(pattern(10, 'y'));
        return "digest";
    };
    std::vector<std::uint64_t> sizes(6, 10);
    sizes[1] = 20;
    EXPECT_EQ(error_text([&] { parallel::stream_queued(std::span(lanes), sizes.size(), job, writer(sizes)); }),
              "Could not copy file 2");
    std::lock_guard lock(started_mutex);
    EXPECT_TRUE(started.contains(0));
    EXPECT_TRUE(started.contains(2));
    EXPECT_LE(*started.rbegin(), 2u);
}

// Pieces a lane placed itself come out of the file's stream in order with
// its data; a plain read refuses them, and a count left untaken at the
// end is data beyond the file.
TEST(FileStream, PlacedPiecesComeInOrderAndOnlyWhereAsked) {
    auto stream_of = [](std::vector<Frame> frames, auto&& check) {
        auto [sender, receiver] = channel::bounded<Frame>(frames.size());
        for (auto& frame : frames) ASSERT_TRUE(sender.send(std::move(frame)));
        auto [event_sender, events] = channel::unbounded<parallel::Event>();
        cancel::Cancellation group;
        FileStream file(std::move(receiver), events, group);
        check(file);
    };
    const std::vector<Frame> frames = {
        Frame{Frame::Data{{'a', 'b'}}}, Frame{Frame::Placed{5}}, Frame{Frame::Data{{'c', 'd', 'e', 'f'}}},
        Frame{Frame::Placed{3}}, Frame{Frame::Digest{"digest"}}};
    stream_of(frames, [](FileStream& file) {
        std::vector<std::string> pieces;
        for (;;) {
            FileStream::Piece piece = file.next_piece(3);
            if (piece.placed == 0 && piece.data.empty()) break;
            pieces.push_back(piece.placed ? fmt::format("placed {}", piece.placed)
                                          : std::string(piece.data.begin(), piece.data.end()));
        }
        EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "placed 5", "cde", "f", "placed 3"}));
        EXPECT_EQ(file.finish(), "digest");
    });
    stream_of(frames, [](FileStream& file) {
        std::uint8_t buffer[16];
        EXPECT_EQ(file.read(buffer), 2u);
        try {
            file.read(buffer);
            FAIL() << "read placed data";
        } catch (const Error& error) {
            ASSERT_NE(io_cause(error), nullptr);
            EXPECT_EQ(io_cause(error)->kind(), IoKind::other);
            EXPECT_EQ(error.full(), "Unexpected data placed by the lane");
        }
    });
    stream_of({Frame{Frame::Placed{4}}, Frame{Frame::Placed{1}}, Frame{Frame::Digest{"digest"}}}, [](FileStream& file) {
        EXPECT_EQ(file.next_piece(1 << 20).placed, 4u);
        EXPECT_EQ(file.next_piece(1).placed, 1u);
        EXPECT_EQ(file.next_piece(1).placed, 0u);
        EXPECT_EQ(file.finish(), "digest");
    });
    stream_of({Frame{Frame::Placed{4}}, Frame{Frame::Digest{"digest"}}}, [](FileStream& file) {
        std::uint8_t byte[1];
        EXPECT_THROW(file.read_view(byte), Error);
        EXPECT_THROW(file.finish(), Error) << "the placed bytes were never taken";
    });
}

TEST(Pipe, ChunksRefusesAfterStopAndNoticesTheWriterGone) {
    auto [sender, receiver] = channel::bounded<Frame>(8);
    Pipe pipe(std::move(sender));
    io::Sink& sink = pipe;
    sink.write(std::string_view());
    sink.write(pattern(2 * parallel::MAX_CHUNK + 1, 'q'));
    std::vector<std::size_t> sizes;
    Frame frame;
    while (receiver.try_recv(frame) == channel::RecvStatus::value)
        sizes.push_back(std::get<Frame::Data>(frame.value).bytes.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{parallel::MAX_CHUNK, parallel::MAX_CHUNK, 1}));

    {
        cancel::Cancellation group;
        auto scope = group.enter();
        group.request();
        try {
            pipe.send(Frame{Frame::Metadata{1}});
            FAIL() << "sent after a stop";
        } catch (const Error& error) {
            ASSERT_NE(io_cause(error), nullptr);
            EXPECT_EQ(io_cause(error)->kind(), IoKind::other);
            EXPECT_TRUE(cancel::is_cancelled(error));
        }
        EXPECT_EQ(receiver.try_recv(frame), channel::RecvStatus::timeout);
    }

    receiver.reset();
    try {
        pipe.write_all(std::string_view("late"));
        FAIL() << "sent to a reader that is gone";
    } catch (const Error& error) {
        ASSERT_NE(io_cause(error), nullptr);
        EXPECT_EQ(io_cause(error)->kind(), IoKind::broken_pipe);
    }
}
