// Test labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/transfer.hpp"

using namespace wick_core;
using namespace std::chrono_literals;

// Allocation counting for the data-loop check: only the calling thread's
// allocations, and only while `counting` is set.
namespace {
// Reading these inside operator new must not itself allocate. Both start from constants, so a
// first use on a thread runs no initialiser that could call back into operator new.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// The replacements pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // The default array form of new forwards to this function, so allocations made with new[] are
    // counted too.
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like exhausted memory here, while new must give
    // a non-null pointer even for zero bytes. Asking for one byte avoids the false bad_alloc.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick the sized form when it knows the type, so it has to be replaced along with
// the plain one to keep each release paired with malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using transfer::Event;
using transfer::Transfer;

// Collects events in order of arrival. The observer captures `this`, so a recorder must stay at
// its address and outlive the Observation; declaring it before the guard gives that order of
// destruction.
struct TransferRecorder {
    std::vector<Event> events;
    transfer::Observation install() {
        return transfer::observe([this](const Event& event) { events.push_back(event); });
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.status);
        return out;
    }
};

// Values picked to strain the JSON round trip: `bytes` is 2^64 - 1, which a double can't hold
// exactly, `reason` has quotes that need escaping, and `phase` is not ASCII.
Event sample() {
    Event e;
    e.phase = "Скачивание";
    e.path = "www/index.html";
    e.status = "failed";
    e.bytes = 18446744073709551615ull;
    e.total = 1234;
    e.index = 3;
    e.count = 7;
    e.elapsed_ms = 250;
    e.reason = "timed out \"x\"";
    return e;
}

}  // namespace

TEST(EventJson, WritesTheNineKeysInOrderAndReadsThemBack) {
    Event e = sample();
    EXPECT_EQ(e.to_json_text(),
              "{\"phase\":\"Скачивание\",\"path\":\"www/index.html\",\"status\":\"failed\","
              "\"bytes\":18446744073709551615,\"total\":1234,\"index\":3,\"count\":7,\"elapsed_ms\":250,"
              "\"reason\":\"timed out \\\"x\\\"\"}");
    EXPECT_EQ(Event::parse(e.to_json_text()), e);

    // An empty total keeps its key and is written as null, and reading null gives back an empty
    // optional, so the events still compare equal.
    e.total.reset();
    const std::string text = e.to_json_text();
    EXPECT_NE(text.find("\"total\":null,"), std::string::npos) << text;
    EXPECT_EQ(Event::parse(text), e);
}

TEST(EventJson, ReaderIsStrictAboutRequiredAndRepeatedKeys) {
    // Any order, unknown keys ignored, `total` may be absent.
    Event read = Event::parse(
        R"({"reason":"","elapsed_ms":0,"count":2,"index":1,"bytes":5,"status":"progress","path":"a","phase":"p","extra":[1]})");
    EXPECT_EQ(read.bytes, 5u);
    EXPECT_FALSE(read.total.has_value());
    EXPECT_EQ(read.count, 2u);

    // The duplicate case cuts the closing brace off this valid text and appends a second `bytes`,
    // leaving the repeated key as the sole reason to refuse it.
    const std::string full = sample().to_json_text();
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"phase":"p","path":"a","status":"s","bytes":0,"total":null,"index":0,"count":0,"elapsed_ms":0})",
         "missing field `reason`"},
        {R"({"phase":"p","path":"a","status":"s","bytes":0,"index":0,"count":0,"reason":""})",
         "missing field `elapsed_ms`"},
        {full.substr(0, full.size() - 1) + R"(,"bytes":1})", "duplicate field `bytes`"},
        {R"({"phase":"p","path":"a","status":"s","bytes":-1,"index":0,"count":0,"elapsed_ms":0,"reason":""})",
         "u64"},
        {R"("an event")", "expected struct Event"},
    };
    for (const auto& c : cases) {
        try {
            Event::parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Error& error) {
            // Only a part of the message is matched, so the error may carry other context around
            // it.
            EXPECT_NE(error.full().find(c.error), std::string::npos) << error.full();
        }
    }
}

TEST(TransferEvents, StartAdvanceCompleteGiveOneFinalEvent) {
    TransferRecorder recorder;
    auto guard = recorder.install();
    {
        // The inner block ends the transfer's life before the statuses are checked, so an extra
        // event from its destructor would show up in the list.
        auto t = Transfer::start("phase", "dir/file", 10, 1, 2);
        t.advance(4);  // within 200 ms of the start: no progress event
        t.complete();
    }  // dropping a completed transfer sends nothing more
    {
        auto t = Transfer::start("phase", "other", std::nullopt, 2, 2);
        t.skip("unchanged");
    }
    // ASSERT rather than EXPECT, because the lines below index up to events[3].
    ASSERT_EQ(recorder.statuses(), (std::vector<std::string>{"started", "completed", "started", "skipped"}));
    const Event& started = recorder.events[0];
    EXPECT_EQ(started.bytes, 0u);
    EXPECT_EQ(started.elapsed_ms, 0u);
    EXPECT_EQ(started.total, 10u);
    EXPECT_EQ(started.reason, "");
    // The quiet advance sent no event, yet its 4 bytes are kept and reported by the final one.
    EXPECT_EQ(recorder.events[1].bytes, 4u);
    EXPECT_EQ(recorder.events[1].path, "dir/file");
    EXPECT_EQ(recorder.events[3].reason, "unchanged");
}

TEST(TransferEvents, ObservationRestoresThePreviousObserver) {
    TransferRecorder outer, inner;
    auto a = outer.install();
    {
        // `b` ends with this block, which puts the outer recorder back. Each recorder therefore
        // gets exactly one of the two emits.
        auto b = inner.install();
        transfer::emit(sample());
    }
    transfer::emit(sample());
    EXPECT_EQ(inner.events.size(), 1u);
    EXPECT_EQ(outer.events.size(), 1u);
    // Without an observer events go nowhere.
    std::thread([] {
        auto t = Transfer::start("p", "x", 1, 1, 1);
        t.complete();
    }).join();
}

TEST(TransferEvents, DroppedUnfinishedSaysStoppedOrFailed) {
    // Who stopped the transfer's handle: nobody, the job (the user), the
    // lanes' own handle after another lane failed, or the job through the
    // lanes' handle.
    enum class Stop { none, job, lanes, job_through_lanes };
    struct Case {
        Stop stop;
        i18n::Language language;
        std::string status;
        std::string reason;
    };
    const std::string user_ru = "Копирование остановлено пользователем";
    const std::string user_en = "The user stopped the backup";
    const Case cases[] = {
        {Stop::none, i18n::Language::Russian, "failed", "Передача не завершена; подробности в результате задания"},
        {Stop::none, i18n::Language::English, "failed", "The transfer did not finish. See the job result for details"},
        {Stop::job, i18n::Language::Russian, "stopped", user_ru},
        {Stop::job, i18n::Language::English, "stopped", user_en},
        {Stop::lanes, i18n::Language::Russian, "stopped",
         "Остановлено из-за сбоя в другой части копирования; подробности в результате задания"},
        {Stop::lanes, i18n::Language::English, "stopped",
         "Stopped because another part of the backup failed. See the job result for details"},
        {Stop::job_through_lanes, i18n::Language::Russian, "stopped", user_ru},
        {Stop::job_through_lanes, i18n::Language::English, "stopped", user_en},
    };
    for (const auto& c : cases) {
        TransferRecorder recorder;
        auto guard = recorder.install();
        cancel::Cancellation job;
        auto scope = job.enter();
        const bool in_lane = c.stop == Stop::lanes || c.stop == Stop::job_through_lanes;
        std::optional<cancel::Cancellation> lanes;
        // child() takes no parent argument and picks up the handle in force, so it has to run
        // after job.enter().
        if (in_lane) lanes.emplace(cancel::Cancellation::child());
        // Entered last, so the lanes' handle is the current one when the transfer starts. Locals
        // die in reverse order, so this scope is left before the handle it refers to is destroyed.
        auto lane_scope = lanes ? std::optional<cancel::Scope>(lanes->enter()) : std::nullopt;
        // The transfer is dropped inside the lambda, while the chosen language is still in force;
        // the final event's reason is worded at that moment.
        i18n::with_language(c.language, [&] {
            auto t = Transfer::start("p", "x", 3, 1, 1);
            t.advance(2);
            // With job_through_lanes the transfer runs under the child handle, yet a request on
            // the parent must reach it and still be reported as the user's stop.
            if (c.stop == Stop::job || c.stop == Stop::job_through_lanes) job.request();
            if (c.stop == Stop::lanes) lanes->request();
        });
        ASSERT_EQ(recorder.statuses(), (std::vector<std::string>{"started", c.status}));
        EXPECT_EQ(recorder.events[1].reason, c.reason);
        EXPECT_EQ(recorder.events[1].bytes, 2u);
    }
    // Dropped during unwinding: the final event still comes out.
    TransferRecorder recorder;
    auto guard = recorder.install();
    try {
        auto t = Transfer::start("p", "x", 3, 1, 1);
        // Unwinding destroys `t` before the handler is entered, so the final event is already
        // recorded afterwards. Nobody requested a stop, hence "failed".
        throw Error("read failed");
    } catch (const Error&) {
    }
    EXPECT_EQ(recorder.statuses(), (std::vector<std::string>{"started", "failed"}));
}

TEST(TransferEvents, ProgressIsThrottledAndTheQuietPathDoesNotAllocate) {
    std::size_t progress = 0;
    // A fixed array keeps the observer from allocating, as a growing vector would, and the bound
    // check below guards its 64 slots.
    std::array<std::uint64_t, 64> at{};
    bool emitted = false;
    auto guard = transfer::observe([&](const Event& event) {
        emitted = true;
        if (event.status == "progress" && progress < at.size()) at[progress++] = event.elapsed_ms;
    });
    const auto begin = std::chrono::steady_clock::now();
    auto t = Transfer::start("p", "big", std::nullopt, 1, 1);
    std::uint64_t bytes = 0;
    std::size_t quiet_allocations = 0;
    while (std::chrono::steady_clock::now() - begin < 1000ms) {
        emitted = false;
        allocations = 0;
        counting = true;
        t.advance(bytes += 4096);
        counting = false;
        // Passes that sent an event are left out, since building one may allocate; only the silent
        // ones must stay at zero.
        if (!emitted) quiet_allocations += allocations;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(quiet_allocations, 0u);
    EXPECT_GE(progress, 1u);
    // One second at no less than 200 ms apart leaves room for five events at most: 200, 400, 600,
    // 800 and 1000.
    EXPECT_LE(progress, 5u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < progress; ++i) {
        // Starting from 0 holds the first event to the same gap as the others. If it comes at 203
        // ms, the next may not come before 403.
        EXPECT_GE(at[i], previous + 200) << "progress event " << i;
        previous = at[i];
    }
    t.complete();
}

TEST(Skipped, ReplacesInvalidUtf8AndNamesThePhase) {
    struct Case {
        std::string path;
        std::string shown;
    };
    const std::string R = "\xEF\xBF\xBD";
    // In the last case E2 needs a continuation byte but meets 0x28, so it is replaced alone; 0x28
    // survives as "(", and the stray A1 becomes a second replacement.
    const Case cases[] = {
        {"plain/путь.txt", "plain/путь.txt"},
        {"a\xFF" "b", "a" + R + "b"},
        {"tail\xE2\x82", "tail" + R},          // a truncated sequence is one replacement
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four-byte sequence kept
        {"\xED\xA0\x80", R + R + R},           // an encoded surrogate is three
        {"\xC0\xAF", R + R},                   // an overlong form
        {"\xE2\x28\xA1", R + "(" + R},
    };
    for (const auto& c : cases) {
        TransferRecorder recorder;
        auto guard = recorder.install();
        transfer::skipped(c.path, "special file");
        ASSERT_EQ(recorder.events.size(), 1u);
        const Event& e = recorder.events[0];
        EXPECT_EQ(e.path, c.shown);
        EXPECT_EQ(e.phase, "Обход файлов");
        EXPECT_EQ(e.status, "skipped");
        EXPECT_EQ(e.reason, "special file");
        EXPECT_FALSE(e.total.has_value());
        // The fields are unsigned, so no negative value can cancel another; one sum checks all
        // four for zero.
        EXPECT_EQ(e.bytes + e.index + e.count + e.elapsed_ms, 0u);
    }
    TransferRecorder recorder;
    auto guard = recorder.install();
    // The phase name follows the language in force at the call, so the event keeps its English
    // text after with_language returns.
    i18n::with_language(i18n::Language::English, [] { transfer::skipped("x", "r"); });
    EXPECT_EQ(recorder.events.at(0).phase, "Scanning files");
}
