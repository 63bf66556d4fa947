// Stand-in until the shared palette of the views lands: a button's and an
// input's colours per state, as the views' styles give them.
#pragma once

#include <cstdint>
#include <optional>

#include "tarnwick_iced/node.hpp"

namespace tarnwick_iced::qt::looks {

using view::Colour;
enum class ButtonState : std::uint8_t { Active, Hovered, Pressed, Disabled };
struct ButtonColours {
    std::optional<Colour> background;
    std::optional<Colour> border;
    Colour text;
};
ButtonColours button_colours(view::Look look, ButtonState state);
struct InputColours {
    Colour background;
    Colour border;
    Colour placeholder;
    Colour value;
    Colour selection;
};
InputColours input_colours(bool focused);

}  // namespace tarnwick_iced::qt::looks
