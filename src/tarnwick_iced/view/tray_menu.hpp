// The status-bar item's menu as data: the tooltip and title ("Пелко") and its
// two entries, titled in the interface language, with the request each sends
// through the tray channel. The widget layer builds the item from it and
// retitles the entries when the language changes.
#pragma once

#include <string>
#include <vector>

#include "tarnwick_iced/system/tray.hpp"
#include "wick_core/i18n.hpp"

namespace tarnwick_iced::tray {

struct MenuEntry {
    std::string title;
    Request request;
};

struct Menu {
    std::string tooltip;
    std::string title;
    std::vector<MenuEntry> entries;  // open, then quit
};

Menu menu(wick_core::i18n::Language language);

}  // namespace tarnwick_iced::tray
