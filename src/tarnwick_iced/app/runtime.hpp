// The runtime that carries out tasks and feeds messages back into the App.
//
// The program's runtime (the toolkit's executor, windows, dialogs) implements
// `Runtime`; `TestRuntime` runs every part of the application core without a
// display: a plain message queue, a manual clock for the timers of the
// subscriptions, recorded effects, and fake dialogs and clipboard.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_iced/app/app.hpp"
#include "tarnwick_iced/app/task.hpp"
#include "wick_core/clock.hpp"

namespace tarnwick_iced::app {

class Runtime {
public:
    virtual ~Runtime() = default;
    // Carries out the task's effects in order. Main thread.
    virtual void run(Task task) = 0;
};

// The queue that background operations answer into. Safe from any thread.
class Mailbox {
public:
    void post(Message message);
    // The next message, waiting up to `limit`; none on time-out.
    std::optional<Message> take(std::chrono::milliseconds limit);
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
};

class TestRuntime final : public Runtime {
public:
    // Drives `app`, which must outlive the runtime. The manual clock is in
    // effect on the constructing thread, which is the only one to use this.
    explicit TestRuntime(App& app);

    void run(Task task) override;
    // One message through `App::update`, then its task.
    void send(Message message);
    // Delivers answers until no operation is outstanding and the queue is
    // empty; false when `limit` passed first.
    bool settle(std::chrono::seconds limit = std::chrono::seconds(60));
    // Delivers answers as they arrive, without waiting for the operations
    // still running, until `done` holds (asked after each answer and at least
    // every 10 ms); false when `limit` passed first.
    bool pump(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
    // Moves the clock on, delivering each tick of the running timers when it
    // falls due (and settling after each).
    void advance(wick_core::clock::Clock::duration duration);

    // Every effect but the operations, in the order carried out.
    std::vector<Effect> effects;
    // The fake native dialogs: the answer to a dialog (none = cancelled).
    std::function<std::optional<std::string>(const Dialog&)> dialogs = [](const Dialog&) {
        return std::optional<std::string>();
    };
    std::string clipboard;
    bool exited = false;
    // The process-wide quit block as the last update left it.
    bool quit_blocked = false;
    // Operations started so far.
    std::size_t operations = 0;
    // The local date and time a scheduler tick carries.
    std::function<wick_desktop::backup_schedule::LocalDateTime()> local_now = [] {
        return wick_desktop::backup_schedule::LocalDateTime{};
    };

private:
    struct Timer {
        std::chrono::milliseconds period;
        std::optional<wick_core::clock::Instant> started;
    };
    void resubscribe();

    App& app_;
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::shared_ptr<std::size_t> outstanding_ = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::mutex> outstanding_mutex_ = std::make_shared<std::mutex>();
    wick_core::clock::Manual clock_;
    Timer progress_{std::chrono::milliseconds(250), std::nullopt};
    Timer scheduler_{std::chrono::milliseconds(5000), std::nullopt};
    Timer updates_{std::chrono::milliseconds(86'400'000), std::nullopt};
};

}  // namespace tarnwick_iced::app
