/*
 * Drives the App without a display. `send` puts one message through `App::update` and `run`
 * carries out the task it returns; operations and dialogs answer into the mailbox, from which
 * `settle` and `pump` feed `send` again. A counter with its own mutex rises for each operation or
 * dialog and falls as answers are taken out, which is how `settle` knows whether work is pending.
 * Timers follow the manual clock and move only in `advance`, while the limits of `settle` and
 * `pump` are real time.
 */
#include "tarnwick_iced/app/runtime.hpp"

namespace tarnwick_iced::app {

void Mailbox::post(Message message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
}

std::optional<Message> Mailbox::take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting and after each wake-up: a message already queued is
    // returned at once, and a spurious wake-up yields nothing.
    if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

bool Mailbox::empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
}

TestRuntime::TestRuntime(App& app) : app_(app) { resubscribe(); }

void TestRuntime::run(Task task) {
    for (auto& effect : task.effects) {
        if (exited) return;
        if (auto* operation = std::get_if<effect::Operation>(&effect)) {
            ++operations;
            {
                std::lock_guard lock(*outstanding_mutex_);
                ++*outstanding_;
            }
            // Held weakly, so an answer arriving after the runtime is gone is dropped.
            std::weak_ptr<Mailbox> mailbox = mailbox_;
            operation->start([mailbox](Message message) {
                if (auto box = mailbox.lock()) box->post(std::move(message));
            });
            continue;
        }
        if (auto* dialog = std::get_if<effect::ShowDialog>(&effect)) {
            auto answer = dialogs(dialog->dialog);
            mailbox_->post(msg::FilePicked{dialog->dialog, std::move(answer)});
            std::lock_guard lock(*outstanding_mutex_);
            ++*outstanding_;
        } else if (auto* write = std::get_if<effect::WriteClipboard>(&effect)) {
            clipboard = write->text;
        } else if (std::holds_alternative<effect::Exit>(effect)) {
            exited = true;
        }
        effects.push_back(std::move(effect));
    }
}

void TestRuntime::send(Message message) {
    if (exited) return;
    Task task = app_.update(std::move(message));
    quit_blocked = app_.quit_blocked();
    run(std::move(task));
    resubscribe();
}

bool TestRuntime::settle(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(*outstanding_mutex_);
            if (*outstanding_ == 0 && mailbox_->empty()) return true;
        }
        // Cut to whole milliseconds, so a remainder under 1 ms counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto message = mailbox_->take(left);
        if (!message) return false;
        {
            std::lock_guard lock(*outstanding_mutex_);
            if (*outstanding_ > 0) --*outstanding_;
        }
        send(std::move(*message));
    }
}

bool TestRuntime::pump(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Asks once more, so a condition that became true just at the deadline still counts.
        if (exited || std::chrono::steady_clock::now() >= deadline) return done();
        auto message = mailbox_->take(std::chrono::milliseconds(10));
        if (!message) continue;
        {
            std::lock_guard lock(*outstanding_mutex_);
            if (*outstanding_ > 0) --*outstanding_;
        }
        send(std::move(*message));
    }
    return true;
}

void TestRuntime::resubscribe() {
    auto set = app_.subscription();
    auto now = clock_.now();
    for (auto [timer, wanted] : {std::pair{&progress_, set.progress_tick}, std::pair{&scheduler_, set.scheduler_tick},
                                 std::pair{&updates_, set.update_check}}) {
        // A running timer keeps its start time; restarting it on each `send` would keep pushing
        // its next tick back. A timer no longer wanted forgets it and later begins a full period.
        if (!wanted) timer->started.reset();
        else if (!timer->started) timer->started = now;
    }
}

void TestRuntime::advance(wick_core::clock::Clock::duration duration) {
    auto target = clock_.now() + duration;
    for (;;) {
        // The running timer whose next tick comes first.
        Timer* next = nullptr;
        wick_core::clock::Instant due{};
        for (Timer* timer : {&progress_, &scheduler_, &updates_}) {
            if (!timer->started) continue;
            auto elapsed = clock_.now() - *timer->started;
            // With a 250 ms period and 600 ms elapsed this gives 2 + 1 = 3, a tick at 750 ms. At
            // exactly 750 ms it gives 4, so the tick just delivered is not chosen again.
            auto ticks = elapsed / timer->period + 1;
            auto at = *timer->started + ticks * timer->period;
            if (!next || at < due) {
                next = timer;
                due = at;
            }
        }
        if (!next || due > target || exited) break;
        clock_.advance(due - clock_.now());
        if (next == &progress_) send(msg::ProgressTick{});
        else if (next == &scheduler_) send(msg::SchedulerTick{local_now()});
        else send(msg::CheckUpdates{});
        settle();
    }
    if (clock_.now() < target) clock_.advance(target - clock_.now());
}

}  // namespace tarnwick_iced::app
