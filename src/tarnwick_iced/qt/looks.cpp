/*
 * Chooses colours for buttons by look and state, and for inputs by focus, from one small set of
 * constants. Filled looks share a helper, while tabs and links pick their colours directly and may
 * leave background or border as nullopt, meaning no colour is given. Nothing is stored between
 * calls.
 */
#include "tarnwick_iced/qt/looks.hpp"

namespace tarnwick_iced::qt::looks {

namespace {
constexpr Colour SURFACE = 0xFFFFFF, NAVIGATION = 0xEDF2F8, LINE = 0xDCE5EF, EDGE = 0xBFCEDE, TINT = 0xEAF2FF,
                 SOFT_EDGE = 0xB9D0F1, ACCENT = 0x195DD8, STRONG = 0x114CBA, TEXT = 0x172B42, MUTED = 0x566B82,
                 ERROR = 0xA52B40, DANGER_HOVER = 0x872334;
const ButtonColours DISABLED{NAVIGATION, LINE, MUTED};
// Border and background share one colour, so a filled button shows no separate edge. Disabled
// leaves the switch and drops the base colour for the shared grey set.
ButtonColours coloured(Colour base, Colour hover, ButtonState state) {
    switch (state) {
        case ButtonState::Active: return {base, base, SURFACE};
        case ButtonState::Hovered:
        case ButtonState::Pressed: return {hover, hover, SURFACE};
        case ButtonState::Disabled: break;
    }
    return DISABLED;
}
}  // namespace

ButtonColours button_colours(view::Look look, ButtonState state) {
    using view::Look;
    const bool over = state == ButtonState::Hovered || state == ButtonState::Pressed;
    switch (look) {
        case Look::Plain:
            if (state == ButtonState::Active) return {SURFACE, EDGE, TEXT};
            if (over) return {TINT, ACCENT, STRONG};
            return DISABLED;
        case Look::Accent: return coloured(ACCENT, STRONG, state);
        case Look::Danger: return coloured(ERROR, DANGER_HOVER, state);
        // The state is ignored here: the open tab looks the same hovered, pressed or disabled.
        case Look::ActiveTab: return {SURFACE, SOFT_EDGE, STRONG};
        case Look::Tab:
            if (state == ButtonState::Hovered) return {SURFACE, std::nullopt, STRONG};
            return {std::nullopt, std::nullopt, MUTED};
        case Look::NameLink: return {std::nullopt, std::nullopt, state == ButtonState::Hovered ? STRONG : TEXT};
        case Look::WebLink:
            if (state == ButtonState::Disabled) return {std::nullopt, std::nullopt, MUTED};
            return {std::nullopt, std::nullopt, over ? STRONG : ACCENT};
    }
    return DISABLED;
}

// Focus changes the border alone; the other four colours stay the same.
InputColours input_colours(bool focused) { return {SURFACE, focused ? ACCENT : EDGE, MUTED, TEXT, TINT}; }

}  // namespace tarnwick_iced::qt::looks
