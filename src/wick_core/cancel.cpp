/*
 * Lets one thread ask work on other threads to stop. Copies of a handle share one control record,
 * whose state leaves running once, for either stop requested or finalized. The call that wins the
 * move to stop requested wakes waiting coroutines, shuts down registered sockets and goes on to
 * the live child records. A thread-local current handle, installed and restored by scopes, is what
 * the free functions consult.
 */
#include "wick_core/cancel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wick_core/i18n.hpp"

namespace wick_core::cancel {

namespace asio = boost::asio;

namespace {

thread_local std::optional<Cancellation> CURRENT;
// The current handle's control block, for the lock-free stop check.
thread_local Control* CURRENT_CONTROL = nullptr;

// Both thread-locals change together here, since the raw pointer borrows the record that CURRENT
// keeps alive.
void set_current(std::optional<Cancellation> value) {
    CURRENT = std::move(value);
    CURRENT_CONTROL = CURRENT ? CURRENT->control().get() : nullptr;
}

}  // namespace

std::string Cancelled::message() const {
    return std::string(i18n::text("Копирование остановлено пользователем", "The user stopped the backup"));
}

Error cancelled() { return Error::make<Cancelled>(); }

Error cancelled_io() { return io_error(IoKind::other, cancelled()); }

bool is_cancelled(const Error& error) { return error.has<Cancelled>(); }

SharedSocket::~SharedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves the descriptor open for the destructor; shutting down a duplicate affects the connection
// itself, so calls blocked on the original descriptor return.
void SharedSocket::shutdown() const noexcept {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

Scope::Scope(std::optional<Cancellation> previous)
    : previous_(std::make_unique<std::optional<Cancellation>>(std::move(previous))) {}

// A moved-from scope holds a null pointer and restores nothing, whereas an empty optional restores
// "no current handle". Nested scopes must end in reverse order on the thread that entered them.
Scope::~Scope() {
    if (previous_) set_current(std::move(*previous_));
}

Cancellation::Cancellation() : control_(std::make_shared<Control>()) {}

Scope Cancellation::enter() const {
    Scope scope(CURRENT);
    set_current(*this);
    return scope;
}

std::optional<Cancellation> Cancellation::current() { return CURRENT; }

Cancellation Cancellation::child() {
    auto control = std::make_shared<Control>();
    // Without a current handle the result is a root, so its own stop counts as coming from the
    // root.
    if (!CURRENT) return Cancellation(control);
    control->child = true;
    Control& parent = *CURRENT->control_;
    std::lock_guard lock(parent.children_mutex);
    std::erase_if(parent.children, [](const std::weak_ptr<Control>& entry) { return entry.expired(); });
    parent.children.push_back(control);
    // A request sets the state before it takes this lock, so a concurrent stop is either seen here
    // or finds the new entry in the list.
    if (parent.state.load(std::memory_order_acquire) == STOP_REQUESTED)
        request(*control, parent.from_root.load(std::memory_order_acquire));
    return Cancellation(control);
}

bool Cancellation::request() const { return request(*control_, !control_->child); }

bool Cancellation::request(Control& control, bool from_root) {
    // Stored before the state, so a thread that sees the stop also sees its origin. It is recorded
    // even when the handle had already stopped itself.
    if (from_root) control.from_root.store(true, std::memory_order_release);
    std::uint8_t expected = RUNNING;
    // Repeated requests end here, and a finalized handle can no longer be stopped.
    if (!control.state.compare_exchange_strong(expected, STOP_REQUESTED)) return false;
    {
        std::lock_guard lock(control.waiters_mutex);
        // Runs under the lock, so a waiter must not register or unregister directly; the ones
        // added by `signal` only post.
        for (auto& waiter : control.waiters) waiter.second();
    }
    {
        std::lock_guard lock(control.sockets_mutex);
        for (auto& entry : control.sockets)
            if (auto socket = entry.lock()) socket->shutdown();
    }
    {
        std::lock_guard lock(control.children_mutex);
        for (auto& entry : control.children)
            if (auto child = entry.lock()) request(*child, from_root);
    }
    return true;
}

bool Cancellation::requested() const noexcept { return state() == STOP_REQUESTED; }

bool Cancellation::can_stop() const noexcept { return state() == RUNNING; }

void Cancellation::finalize() const {
    std::uint8_t expected = RUNNING;
    if (control_->state.compare_exchange_strong(expected, FINALIZED)) return;
    // Reaching this point with FINALIZED is no error: finalizing twice is allowed.
    if (expected == STOP_REQUESTED) throw cancelled();
}

void Cancellation::register_socket(const std::shared_ptr<SharedSocket>& socket) const {
    std::lock_guard lock(control_->sockets_mutex);
    if (control_->state.load(std::memory_order_acquire) == STOP_REQUESTED) throw cancelled_io();
    std::erase_if(control_->sockets, [](const std::weak_ptr<SharedSocket>& entry) { return entry.expired(); });
    control_->sockets.push_back(socket);
}

asio::awaitable<void> Cancellation::signal() const {
    auto executor = co_await asio::this_coro::executor;
    // Never expires by itself; only a cancel ends the wait.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto control = control_;
    std::uint64_t id;
    {
        std::lock_guard lock(control->waiters_mutex);
        id = control->next_waiter++;
        control->waiters.emplace_back(id, [executor, weak] {
            // The requesting thread must not touch the timer directly, so the cancel is posted to
            // the coroutine's executor. The weak pointer covers a coroutine that has finished by
            // then.
            asio::post(executor, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
    }
    struct Unregister {
        std::shared_ptr<Control> control;
        std::uint64_t id;
        ~Unregister() {
            std::lock_guard lock(control->waiters_mutex);
            std::erase_if(control->waiters, [&](const auto& waiter) { return waiter.first == id; });
        }
    } unregister{control, id};
    // Registered before the state is read, so a request in between is seen.
    while (control->state.load(std::memory_order_acquire) != STOP_REQUESTED) {
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Tells a cancelled coroutine, such as the loser of a race in `wait`, from a stop; without
        // it the loop would start waiting again.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

bool stop_requested() noexcept {
    return CURRENT_CONTROL && CURRENT_CONTROL->state.load(std::memory_order_acquire) == STOP_REQUESTED;
}

bool stopped_from_root() noexcept {
    return stop_requested() && CURRENT_CONTROL->from_root.load(std::memory_order_acquire);
}

void check() {
    if (stop_requested()) throw cancelled();
}

// A wait of 60 ms sleeps about 25, 25 and 10 ms, so a stop is noticed within roughly one slice.
// The check after the loop catches a stop made during the last slice.
void sleep(std::chrono::nanoseconds duration) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (;;) {
        const auto elapsed = clock::now() - start;
        if (elapsed > duration) break;
        check();
        auto remaining = duration - elapsed;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining, std::chrono::milliseconds(25)));
        if (clock::now() - start >= duration) break;
    }
    check();
}

// Throws when a stop came first; afterwards requests on this handle return false.
void begin_publish() {
    if (CURRENT) CURRENT->finalize();
}

}  // namespace wick_core::cancel
