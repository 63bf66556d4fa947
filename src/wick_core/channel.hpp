// Channels between threads: bounded (a capacity of 1 is a one-slot channel)
// and unbounded, each side noticing when the other side is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wick_core::channel {

enum class RecvStatus { value, timeout, disconnected };

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        if (!state_) return;  // a copy of a sender that holds no channel
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Blocks while a bounded channel is full. Returns false (and drops the
    // value) when the receiving side is gone.
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver || state_->capacity == 0 || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver) return false;
        state_->items.push_back(std::move(value));
        state_->readable.notify_one();
        return true;
    }

    // Never blocks; false when full or disconnected.
    bool try_send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return false;
        if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(value));
        state_->readable.notify_one();
        return true;
    }

    // Whether a send would not block now: the receiving side is there and a
    // bounded channel has room. For the only sender of a channel the room
    // lasts until it sends.
    bool has_room() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver && (state_->capacity == 0 || state_->items.size() < state_->capacity);
    }

    bool connected() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver;
    }

    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readable.notify_all();
        }
        state_.reset();
    }

private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Blocks until a value arrives; none once every sender is gone and the
    // channel is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }

    // Waits at most `timeout`.
    template <class Rep, class Period>
    RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, T& out) {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->readable.wait_for(lock, timeout, [&] {
            return !state_->items.empty() || state_->senders == 0;
        });
        if (!ready) return RecvStatus::timeout;
        auto value = take(lock);
        if (!value) return RecvStatus::disconnected;
        out = std::move(*value);
        return RecvStatus::value;
    }

    // Never blocks.
    RecvStatus try_recv(T& out) {
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty()) return state_->senders == 0 ? RecvStatus::disconnected : RecvStatus::timeout;
        out = std::move(*take(lock));
        return RecvStatus::value;
    }

    bool valid() const { return state_ != nullptr; }

    // Drops the receiving side: blocked and later senders fail.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver = false;
            state_->items.clear();
            state_->writable.notify_all();
        }
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->writable.notify_one();
        return value;
    }

    std::shared_ptr<detail::State<T>> state_;
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace wick_core::channel
