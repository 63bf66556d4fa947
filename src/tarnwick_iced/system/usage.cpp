/*
 * Reports a bad command line by throwing the translated usage text as a `wick_core::Error`,
 * leaving it to the caller to show.
 */
#include "tarnwick_iced/system/usage.hpp"

#include <string>

#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace tarnwick_iced::command_line {

void usage() {
    throw wick_core::Error(std::string(
        wick_core::i18n::text("Использование: tarnwick-iced [--data-dir PATH | --version | --self-check]",
                              "Usage: tarnwick-iced [--data-dir PATH | --version | --self-check]")));
}

}  // namespace tarnwick_iced::command_line
