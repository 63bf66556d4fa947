// Test labels: concurrency
// The background worker: lazy start, the caller's language on the operation
// thread, the fallback answer of a body that fails by an exception.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

#include "tarnwick_iced/app/worker.hpp"

namespace {

namespace app = tarnwick_iced::app;
namespace i18n = wick_core::i18n;
using i18n::Language;

// Starts the task's one operation and waits for its message.
app::Message run(app::Task task) {
    // EXPECT rather than ASSERT: a fatal assertion returns void, and this function returns a
    // message.
    EXPECT_EQ(task.effects.size(), 1u);
    // Shared, because the callback may still be inside set_value on the operation thread when get
    // returns here. set_value throws when called twice, so the operation has to answer exactly
    // once.
    auto answer = std::make_shared<std::promise<app::Message>>();
    auto future = answer->get_future();
    std::get<app::effect::Operation>(task.effects.at(0)).start([answer](app::Message message) {
        answer->set_value(std::move(message));
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
}

// std::get throws for any other kind of message, so a wrong answer fails the test before its text
// is compared.
std::string error_of(const app::Message& message) {
    return std::get<app::msg::ProgramWebsiteOpened>(message).result.error();
}

app::Message as_message(app::Result<wick_desktop::Done> result) {
    return app::msg::ProgramWebsiteOpened{std::move(result)};
}

TEST(Worker, NothingRunsUntilTheRuntimeStartsTheTask) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        app::Task task = app::worker(
            [ran] {
                *ran = true;
                return app::Result<wick_desktop::Done>(wick_desktop::Done{});
            },
            as_message);
    }
    // The task is gone by now without having been started. The pause gives a thread started too
    // early time to set the flag; a slow machine can hide such a thread but cannot fail a correct
    // worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(*ran);
}

TEST(Worker, BodyFailingByAnExceptionAnswersInTheStartingLanguage) {
    struct Case {
        Language started;
        const char* text;
    };
    for (const auto& c : {Case{Language::Russian, "Фоновая операция остановилась"},
                          Case{Language::English, "Background operation stopped"}}) {
        // The worker is made in one language and run in the other. In the first row it is made in
        // Russian and run in English, and the Russian text must come back, so the fallback's
        // language is settled when worker is called. The exception's own text, "bug", is not part
        // of the answer.
        app::Task task = i18n::with_language(c.started, [] {
            return app::worker([]() -> app::Result<wick_desktop::Done> { throw std::runtime_error("bug"); },
                               as_message);
        });
        // The interface switched language before the task ran.
        auto other = i18n::is_russian(c.started) ? Language::English : Language::Russian;
        app::Message answer = i18n::with_language(other, [&] { return run(std::move(task)); });
        EXPECT_EQ(error_of(answer), c.text);
    }
}

TEST(Worker, BodySeesTheCallersLanguageAndRunsOnANamedThread) {
    app::Task task = i18n::with_language(Language::English, [] {
        return app::worker(
            [] {
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                // A successful result has no room for text, so the language and the thread name
                // travel out as an error.
                return app::Result<wick_desktop::Done>::failure(std::string(i18n::text("русский", "english")) +
                                                                 "/" + name);
            },
            as_message);
    });
    // The thread name is cut to the 15 bytes the system keeps.
    EXPECT_EQ(error_of(run(std::move(task))), "english/tarnwick-operat");
}

TEST(Worker, TwoOperationsRunAtOnce) {
    auto first_started = std::make_shared<std::promise<void>>();
    auto started = first_started->get_future().share();
    app::Task slow = app::worker(
        [first_started, started] {
            first_started->set_value();
            return app::Result<wick_desktop::Done>(wick_desktop::Done{});
        },
        as_message);
    app::Task waiting = app::worker(
        [started] {
            // Only answers when the other body runs at the same time.
            if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return app::Result<wick_desktop::Done>::failure("alone");
            return app::Result<wick_desktop::Done>(wick_desktop::Done{});
        },
        as_message);
    // run blocks until the answer comes, so the waiting task needs a thread of its own. Run here
    // first, it would wait for a body not yet started and answer "alone".
    auto second = std::async(std::launch::async, [&] { return run(std::move(waiting)); });
    EXPECT_TRUE(std::get<app::msg::ProgramWebsiteOpened>(run(std::move(slow))).result.ok());
    EXPECT_TRUE(std::get<app::msg::ProgramWebsiteOpened>(second.get()).result.ok());
}

}  // namespace
