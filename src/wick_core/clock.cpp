/*
 * Sends time queries and waits to the calling thread's manual clock if it has one, otherwise to
 * real time.
 */
#include "wick_core/clock.hpp"

#include "wick_core/cancel.hpp"

namespace wick_core::clock {

namespace {
thread_local Manual* MANUAL = nullptr;
}

Instant now() { return MANUAL ? MANUAL->now() : Clock::now(); }

void wait(Clock::duration duration) {
    if (!MANUAL) return cancel::sleep(duration);
    cancel::check();
    MANUAL->advance(duration);
    MANUAL->waited_ += duration;
}

Manual::Manual() : now_(Clock::now()), previous_(MANUAL) { MANUAL = this; }

// Nested clocks must end in reverse order.
Manual::~Manual() { MANUAL = previous_; }

}  // namespace wick_core::clock
