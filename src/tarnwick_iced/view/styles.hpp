// What every view of the main window shares: the palette and text sizes, the
// colours of buttons and inputs per state (as data the widget layer turns
// into style sheets), the small building blocks (action buttons, badges,
// panels, the empty-state card, dividers), the formatters of dates, byte
// counts and projects, and the checked message pairs the views show.
//
// Everything here is a pure function run on the main thread inside a view,
// with the interface language set on the thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick_iced/view/node.hpp"
#include "wick_core/i18n.hpp"
#include "wick_desktop/projects/profiles.hpp"

namespace tarnwick_iced::view {

// The palette.
namespace palette {
inline constexpr Colour SURFACE = 0xFFFFFF;       // buttons, panels, footer, inputs; text on coloured buttons
inline constexpr Colour WINDOW = 0xF5F7FB;        // window background
inline constexpr Colour NAVIGATION = 0xEDF2F8;    // navigation; disabled buttons; table header
inline constexpr Colour LINE = 0xDCE5EF;          // borders of navigation, panels, footer; dividers
inline constexpr Colour EDGE = 0xBFCEDE;          // plain buttons, unfocused inputs
inline constexpr Colour TINT = 0xEAF2FF;          // hovered plain button; notes; empty state; selection
inline constexpr Colour SOFT_EDGE = 0xB9D0F1;     // active tab, notes, empty state, close prompt
inline constexpr Colour ACCENT = 0x195DD8;        // accent buttons, focus, the update dot
inline constexpr Colour STRONG = 0x114CBA;        // hovered accent, active tab text, busy texts
inline constexpr Colour TEXT = 0x172B42;          // normal text
inline constexpr Colour MUTED = 0x566B82;         // secondary lines, counters, paths, placeholders
inline constexpr Colour ERROR_BACK = 0xFFF0F2;    // error note background
inline constexpr Colour ERROR_EDGE = 0xE8B7C0;    // error note border, delete confirmation border
inline constexpr Colour ERROR = 0xA52B40;         // error text; danger buttons
inline constexpr Colour DANGER_HOVER = 0x872334;  // hovered danger buttons
inline constexpr Colour AMBER = 0x8A570A;         // warnings
// Status badges of the task cards.
inline constexpr Colour DONE_BACK = 0xEDF8F2;
inline constexpr Colour DONE = 0x147851;
inline constexpr Colour WARN_BACK = 0xFFF6E6;
}  // namespace palette

// Font families, for the widget layer.
inline constexpr std::string_view FONT_FAMILY = "Inter";
inline constexpr std::string_view MONO_FAMILY = "JetBrains Mono";
inline constexpr float LINE_HEIGHT = 1.3f;
inline constexpr float RADIUS = 4;
inline constexpr float BORDER_WIDTH = 1;
// The main window switches to its compact layout below this width.
inline constexpr float COMPACT_BELOW = 850;

// One named colour of the palette, for generated style sheets.
struct Swatch {
    std::string_view name;
    Colour colour;
};
std::span<const Swatch> swatches();

// A button's colours in one state; no background = transparent.
enum class ButtonState : std::uint8_t { Active, Hovered, Pressed, Disabled };
struct ButtonColours {
    std::optional<Colour> background;
    std::optional<Colour> border;  // none = transparent
    Colour text;
    friend bool operator==(const ButtonColours&, const ButtonColours&) = default;
};
ButtonColours button_colours(Look look, ButtonState state);

// A text input's colours; the border follows focus only.
struct InputColours {
    Colour background;
    Colour border;
    Colour placeholder;
    Colour value;
    Colour selection;
};
InputColours input_colours(bool focused);

// "#RRGGBB".
std::string hex(Colour colour);

// A message pair of the table of known pairs; a pair missing from the table
// fails the build.
namespace detail {
inline constexpr wick_core::i18n::KnownPair KNOWN[] = {
#include "wick_core/known_pairs.inc"
};
}  // namespace detail
struct Pair {
    std::string_view russian;
    std::string_view english;
    consteval Pair(const char* ru, const char* en) : russian(ru), english(en) {
        bool found = false;
        for (const auto& row : detail::KNOWN)
            if (row.russian == russian && row.english == english) found = true;
        if (!found) throw "a text the views show must be a row of the table of known pairs";
    }
    std::string_view side() const { return wick_core::i18n::text(russian, english); }
};
// The pair's side in the thread's language.
inline std::string tr(Pair pair) { return std::string(pair.side()); }
template <class... Args>
std::string trf(Pair pair, Args&&... args) {
    return fmt::format(fmt::runtime(pair.side()), std::forward<Args>(args)...);
}

// A count in words by the language's plural rules; the pair's sides are ICU
// plural messages.
inline std::string trp(Pair pair, std::uint64_t count) {
    return wick_core::i18n::plural(pair.russian, pair.english, count);
}

// Building blocks.
// An action button: the label in bold 12, padded 9/12; no message = inert.
Node action_style(std::string label, std::optional<Message> message, Look look = Look::Plain);
// A label in mono 11 on a container of the given colour.
Node badge(std::string label, Colour background, Colour foreground);
// The empty-state card.
Node empty(std::string title, std::string detail);
// A white panel padded 15 with the given border.
Node panel(Node child, Colour border = palette::LINE);
// A horizontal rule in the line colour.
Node rule();
// Text in a size, optionally muted or coloured.
Node label(std::string content, float size, std::optional<Colour> colour = std::nullopt);
// A column or row with spacing.
Node column(float spacing, std::vector<Node> children);
Node row(float spacing, std::vector<Node> children);
// Surfaces of the named containers.
Node footer(Node child);
Node navigation_surface(Node child);
Node workspace(Node child);

// The message when `condition` holds, else none (an inert control).
inline std::optional<Message> when(bool condition, Message message) {
    if (!condition) return std::nullopt;
    return message;
}
// Whether the text is empty or only white space.
bool blank(std::string_view text);
// The overview's project with this id, byte for byte; null when absent.
const wick_desktop::Profile* find_project(const std::optional<app::Overview>& overview, std::string_view id);

// Formatters.
// Local date and time ("05.03.2026, 14:07" / "2026-03-05 14:07"); "—" when out
// of range.
std::string date(std::uint64_t seconds);
// A local calendar date and a time of day in seconds, in the same form.
std::string local_date_time(int year, unsigned month, unsigned day, double seconds_of_day);
// 1024-based byte count with one decimal above 1023 bytes.
std::string bytes(std::uint64_t count);
std::string protocol(const wick_desktop::Profile& project);
std::string address(const wick_desktop::Profile& project);
// Number of Unicode scalar values of UTF-8 text (a bad byte counts as one).
std::size_t characters(std::string_view text);

}  // namespace tarnwick_iced::view
