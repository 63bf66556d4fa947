/*
 * Counts running preparations in one atomic counter, so several threads can take and give back
 * slots without a mutex.
 */
#include "wick_desktop/projects/preparations.hpp"

namespace wick_desktop {

std::atomic<unsigned> ACTIVE_PREPARATIONS{0};

std::optional<PreparationSlot> PreparationSlot::take() {
    unsigned active = ACTIVE_PREPARATIONS.load(std::memory_order_acquire);
    do {
        // A failed exchange reloads `active`, so the limit is checked again against the fresh
        // count.
        if (active >= MAX_PREPARATIONS) return std::nullopt;
    } while (!ACTIVE_PREPARATIONS.compare_exchange_weak(active, active + 1, std::memory_order_seq_cst,
                                                         std::memory_order_acquire));
    return PreparationSlot();
}

PreparationSlot::~PreparationSlot() {
    // A moved-from slot no longer counts.
    if (held_) ACTIVE_PREPARATIONS.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace wick_desktop
