// The atomic swap of two program folders on Linux.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "tarnwick_iced/updater/update_restart.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace tarnwick_iced::updater::platform {

// Both paths must already exist on one filesystem, since RENAME_EXCHANGE swaps the two entries in
// a single step and never leaves either name missing. On failure errno is read at once, before
// another call can overwrite it.
void exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        throw wick_core::os_error(errno).context(std::string(wick_core::i18n::text(
            "Не удалось атомарно заменить пакет «Пелко»", "Could not replace the Пелко bundle atomically")));
}

}  // namespace tarnwick_iced::updater::platform
