// The clock of the engine's own deadlines and waits: a listing budget's
// deadline, the time a listing gives back to its visitor, and the waits of
// the retry policy. It is the monotonic clock, unless a thread runs a manual
// clock, which a test uses to let minutes pass without waiting. Sockets,
// handshakes and dialing keep the real clock: their limits are about peers.
#pragma once

#include <chrono>

namespace wick_core::clock {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The calling thread's manual clock's time, else the monotonic clock's.
Instant now();

// A stop-aware wait of `duration` (`cancel::sleep`). On a manual clock: a
// stop check, then the clock moves on by `duration` at once.
void wait(Clock::duration duration);

// A clock moved by hand, in effect on the calling thread while the value
// lives (the thread's previous clock comes back afterwards). It starts at the
// monotonic clock's time and moves only by `advance` and by waits. Only the
// thread that made it may use it.
class Manual {
public:
    Manual();
    ~Manual();
    Manual(const Manual&) = delete;
    Manual& operator=(const Manual&) = delete;

    Instant now() const noexcept { return now_; }
    void advance(Clock::duration duration) noexcept { now_ += duration; }
    // The sum of the waits made on this clock.
    Clock::duration waited() const noexcept { return waited_; }

private:
    friend void wait(Clock::duration duration);
    Instant now_;
    Clock::duration waited_{};
    Manual* previous_;
};

}  // namespace wick_core::clock
