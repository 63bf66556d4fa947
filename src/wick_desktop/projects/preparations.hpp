// The process-wide count of background preparations, shared by the backup
// admission and the project form's folder browser, which both may wait on
// the credential store or a server.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace wick_desktop {

// Background preparations that may wait on the credential store or a server
// (backup preflights, remote-folder openings), process-wide. At most
// MAX_PREPARATIONS at once.
inline constexpr unsigned MAX_PREPARATIONS = 4;
extern std::atomic<unsigned> ACTIVE_PREPARATIONS;

// One slot of ACTIVE_PREPARATIONS, given back when the value goes away
// (whether or not the work it was taken for ever ran). Move-only.
class PreparationSlot {
public:
    // A slot, or none when MAX_PREPARATIONS are taken; never raises the
    // counter above the limit.
    static std::optional<PreparationSlot> take();
    PreparationSlot(PreparationSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PreparationSlot& operator=(PreparationSlot&&) = delete;
    ~PreparationSlot();

private:
    PreparationSlot() = default;
    bool held_ = true;
};

}  // namespace wick_desktop
