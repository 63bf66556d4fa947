/*
 * Holds one retry observer per thread and sets the pause before a repeated attempt. observe moves
 * the current observer into the guard, whose destructor puts it back, so nested guards must end in
 * reverse order.
 */
#include "wick_core/retry.hpp"

#include "wick_core/clock.hpp"

namespace wick_core::retry {

namespace {
thread_local Observer OBSERVER;
}

Error transport(Error cause) { return std::move(cause).push(std::make_shared<const Transport>()); }

bool is_transient(const Error& error) {
    for (const auto& cause : error.causes())
        if (cause->transient()) return true;
    return false;
}

ObserverGuard::~ObserverGuard() { OBSERVER = std::move(previous_); }

ObserverGuard observe(Observer observer) {
    Observer previous = std::move(OBSERVER);
    OBSERVER = std::move(observer);
    // The guard cannot be moved; returning it works only because it is built directly in the
    // caller's variable.
    return ObserverGuard(std::move(previous));
}

void emit_attempt(std::string_view label, unsigned attempt) {
    if (OBSERVER) OBSERVER(label, attempt);
}

std::chrono::milliseconds retry_delay(std::string_view label, unsigned attempt) {
    cancel::check();
    emit_attempt(label, attempt);
    return attempt == 2 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(3000);
}

void pause(std::string_view label, unsigned attempt) { clock::wait(retry_delay(label, attempt)); }

}  // namespace wick_core::retry
