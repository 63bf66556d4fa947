/*
 * Builds the tray menu as plain data; the lambda runs inside with_language, so tr() picks the
 * titles for the language passed in, whatever the thread had set before.
 */
#include "tarnwick_iced/view/tray_menu.hpp"

#include "tarnwick_iced/view/styles.hpp"

namespace tarnwick_iced::tray {

Menu menu(wick_core::i18n::Language language) {
    return wick_core::i18n::with_language(language, [] {
        std::string name(wick_core::i18n::DISPLAY_NAME);
        return Menu{name,
                    name,
                    {{view::tr({"Открыть Пелко", "Open Пелко"}), Request::ShowWindow},
                     {view::tr({"Завершить работу", "Quit"}), Request::Quit}}};
    });
}

}  // namespace tarnwick_iced::tray
