/*
 * Closes a group of lanes and builds the messages for an item that cannot be opened, copied or
 * read as listed.
 */
#include "wick_core/source/item_source.hpp"

#include <fmt/format.h>

#include "wick_core/i18n.hpp"

namespace wick_core::source {

void Lanes::close() {
    for (auto& lane : lanes) lane->close();
}

Error shrank_while_reading(std::string_view archive_path) {
    return Error(fmt::format("Source shrank while reading {}", archive_path));
}

Error changed_while_reading(std::string_view archive_path) {
    return Error(fmt::format("Source changed while reading {}; snapshot discarded", archive_path));
}

// Plain context text in the language i18n picks, unlike the Errors above, whose English wording is
// fixed.
std::string could_not_open(std::string_view archive_path) {
    return i18n::format("Не удалось открыть {}", "Could not open {}", archive_path);
}

std::string could_not_copy(std::string_view archive_path) {
    return i18n::format("Не удалось скопировать {}", "Could not copy {}", archive_path);
}

}  // namespace wick_core::source
