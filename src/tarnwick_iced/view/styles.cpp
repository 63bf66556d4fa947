/*
 * Holds what the pages share: colours for each look and state, small builders that wrap nodes in
 * common spacing and borders, and formatters that turn times, sizes and profiles into text. The
 * builders take their children by value and move them into a new node, so nothing is shared
 * between calls. The only outside state is the current interface language, which the translated
 * texts and date patterns depend on, and the system's time zone, used by date().
 */
#include "tarnwick_iced/view/styles.hpp"

#include <cstdio>
#include <ctime>

namespace tarnwick_iced::view {

namespace {
// Values come from the palette constants, so a changed colour shows up here by itself, while a new
// constant needs a row of its own.
constexpr Swatch SWATCHES[] = {
    {"surface", palette::SURFACE},     {"window", palette::WINDOW},         {"navigation", palette::NAVIGATION},
    {"line", palette::LINE},           {"edge", palette::EDGE},             {"tint", palette::TINT},
    {"soft-edge", palette::SOFT_EDGE}, {"accent", palette::ACCENT},         {"strong", palette::STRONG},
    {"text", palette::TEXT},           {"muted", palette::MUTED},           {"error-back", palette::ERROR_BACK},
    {"error-edge", palette::ERROR_EDGE}, {"error", palette::ERROR},         {"danger-hover", palette::DANGER_HOVER},
    {"amber", palette::AMBER},         {"done-back", palette::DONE_BACK},   {"done", palette::DONE},
    {"warn-back", palette::WARN_BACK},
};

// The values are given by position: background, border, text.
const ButtonColours DISABLED{palette::NAVIGATION, palette::LINE, palette::MUTED};

// Shared by the filled looks, whose border equals their background. Pressed looks the same as
// hovered, and Disabled leaves the switch for the common colours below.
ButtonColours coloured(Colour base, Colour hover, ButtonState state) {
    switch (state) {
        case ButtonState::Active: return {base, base, palette::SURFACE};
        case ButtonState::Hovered:
        case ButtonState::Pressed: return {hover, hover, palette::SURFACE};
        case ButtonState::Disabled: break;
    }
    return DISABLED;
}
}  // namespace

std::span<const Swatch> swatches() { return SWATCHES; }

// Plain and WebLink treat pressed like hovered through over, while Tab and NameLink respond to
// Hovered alone. ActiveTab ignores the state altogether. An empty background or border means that
// none is given.
ButtonColours button_colours(Look look, ButtonState state) {
    const bool over = state == ButtonState::Hovered || state == ButtonState::Pressed;
    switch (look) {
        case Look::Plain:
            if (state == ButtonState::Active) return {palette::SURFACE, palette::EDGE, palette::TEXT};
            if (over) return {palette::TINT, palette::ACCENT, palette::STRONG};
            return DISABLED;
        case Look::Accent: return coloured(palette::ACCENT, palette::STRONG, state);
        case Look::Danger: return coloured(palette::ERROR, palette::DANGER_HOVER, state);
        case Look::ActiveTab: return {palette::SURFACE, palette::SOFT_EDGE, palette::STRONG};
        case Look::Tab:
            if (state == ButtonState::Hovered) return {palette::SURFACE, std::nullopt, palette::STRONG};
            return {std::nullopt, std::nullopt, palette::MUTED};
        case Look::NameLink:
            return {std::nullopt, std::nullopt, state == ButtonState::Hovered ? palette::STRONG : palette::TEXT};
        case Look::WebLink:
            if (state == ButtonState::Disabled) return {std::nullopt, std::nullopt, palette::MUTED};
            return {std::nullopt, std::nullopt, over ? palette::STRONG : palette::ACCENT};
    }
    return DISABLED;
}

InputColours input_colours(bool focused) {
    return {palette::SURFACE, focused ? palette::ACCENT : palette::EDGE, palette::MUTED, palette::TEXT,
            palette::TINT};
}

// The mask keeps the low 24 bits and the format pads to six upper-case digits: 0x1A2B becomes
// "#001A2B".
std::string hex(Colour colour) { return fmt::format("#{:06X}", colour & 0xFFFFFFu); }

// Without a message the button is still built but has nothing to send; that is how pages switch an
// action off while keeping its place.
Node action_style(std::string label, std::optional<Message> message, Look look) {
    return button(std::move(label), std::move(message)).bold().sized(12).padded(Padding::pair(9, 12)).looks(look);
}

// The border repeats the background, so the badge shows no separate edge.
Node badge(std::string label, Colour background, Colour foreground) {
    return container(text(std::move(label)).mono().sized(11).tinted(foreground))
        .padded(Padding::pair(5, 8))
        .surface(background, background);
}

Node empty(std::string title, std::string detail) {
    return container(column(6, {text(std::move(title)).bold().sized(19),
                                label(std::move(detail), 13, palette::MUTED)}))
        .padded(Padding::pair(60, 14))
        .surface(palette::TINT, palette::SOFT_EDGE)
        .wide(Length::fill());
}

Node panel(Node child, Colour border) {
    return container(std::move(child)).padded(Padding::all(15)).surface(palette::SURFACE, border).wide(Length::fill());
}

Node rule() { return divider(palette::LINE); }

// The colour is stored as given, so leaving it out gives the label no colour of its own.
Node label(std::string content, float size, std::optional<Colour> colour) {
    Node node = text(std::move(content)).sized(size);
    node.colour = colour;
    return node;
}

// Calls the overload that takes only the children, so this is not recursion.
Node column(float spacing, std::vector<Node> children) { return column(std::move(children)).spaced(spacing); }
Node row(float spacing, std::vector<Node> children) { return row(std::move(children)).spaced(spacing); }

Node footer(Node child) { return container(std::move(child)).surface(palette::SURFACE, palette::LINE); }
Node navigation_surface(Node child) {
    return container(std::move(child)).surface(palette::NAVIGATION, palette::LINE);
}
Node workspace(Node child) {
    return container(std::move(child))
        .surface(palette::WINDOW, std::nullopt)
        .tinted(palette::TEXT)
        .wide(Length::fill())
        .high(Length::fill());
}

namespace {
// The last second whose day number the calendar still holds.
constexpr std::int64_t LAST_SECOND = 185480451503999;

// The pattern follows the current language: day first with dots in Russian, year first with dashes
// otherwise. If the text did not fit, strftime would return 0 and the result would be empty.
std::string format_tm(const std::tm& local) {
    char out[64];
    const char* pattern = wick_core::i18n::is_russian(wick_core::i18n::current()) ? "%d.%m.%Y, %H:%M" : "%Y-%m-%d %H:%M";
    std::size_t n = std::strftime(out, sizeof out, pattern, &local);
    return std::string(out, n);
}
}  // namespace

std::string date(std::uint64_t seconds) {
    const auto value = static_cast<std::int64_t>(seconds);
    // A count too large for the signed type turns negative in the cast, so the first test rejects
    // it too. Such values, and times the system cannot convert, are shown as a dash.
    if (value < 0 || value > LAST_SECOND) return "—";
    std::time_t instant = static_cast<std::time_t>(value);
    std::tm local{};
    if (!localtime_r(&instant, &local)) return "—";
    return format_tm(local);
}

// The parts are already local, so no time zone is applied, unlike in date(). The tm record counts
// years from 1900 and months from 0, hence the shifts.
std::string local_date_time(int year, unsigned month, unsigned day, double seconds_of_day) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    // Fractions of a second are dropped: 37830.9 becomes 37830, which splits into 10 hours, 30
    // minutes and 30 seconds.
    const auto whole = static_cast<long>(seconds_of_day);
    local.tm_hour = static_cast<int>(whole / 3600);
    local.tm_min = static_cast<int>(whole / 60 % 60);
    local.tm_sec = static_cast<int>(whole % 60);
    return format_tm(local);
}

// Counts below 1024 are exact, larger ones get one decimal: 1536 gives "1.5 KiB". The unit is
// chosen before rounding, so 1048575 reads "1024.0 KiB" rather than "1.0 MiB". GiB is the largest
// unit, so bigger sizes just grow in number.
std::string bytes(std::uint64_t count) {
    if (count < 1024) return trf({"{} Б", "{} B"}, count);
    double value;
    Pair unit = Pair{"{} ГиБ", "{} GiB"};
    if (count < 1048576) {
        value = double(count) / 1024.0;
        unit = Pair{"{} КиБ", "{} KiB"};
    } else if (count < 1073741824) {
        value = double(count) / 1048576.0;
        unit = Pair{"{} МиБ", "{} MiB"};
    } else {
        value = double(count) / 1073741824.0;
    }
    // printf rounds an exact tie to the even digit.
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", value);
    return trf(unit, number);
}

// Protocol names are the same in both languages and skip translation. An unknown kind falls
// through to a general word instead of failing.
std::string protocol(const wick_desktop::Profile& project) {
    const std::string& kind = project.source.kind;
    if (kind == "s3") return "S3";
    if (kind == "ftp") return "FTP";
    if (kind == "ftps") return "FTPS";
    if (kind == "sftp") return "SSH / SFTP";
    if (kind == "http") return "HTTP / HTTPS";
    if (kind == "local") return tr({"Локальная папка", "Local folder"});
    if (kind == "database") return tr({"База данных", "Database"});
    if (kind == "kubernetes") return "Kubernetes";
    return tr({"Подключение", "Connection"});
}

// A domain wins over everything else. Otherwise the kind decides where the address lives: the root
// for local and http, the database's host, or the source's host. A database project without
// database settings gives an empty string.
std::string address(const wick_desktop::Profile& project) {
    if (!project.domain.empty()) return project.domain;
    const std::string& kind = project.source.kind;
    if (kind == "local" || kind == "http") return project.source.root;
    if (kind == "database") return project.database ? project.database->host : std::string();
    return project.source.host;
}

// Empty text counts as blank, because the search finds nothing in it either. Only ASCII whitespace
// is considered.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// The result points into the overview passed in and is valid only as long as that overview is
// unchanged. Null means no overview or no such id.
const wick_desktop::Profile* find_project(const std::optional<app::Overview>& overview, std::string_view id) {
    if (!overview) return nullptr;
    for (const auto& project : overview->profiles)
        if (project.id == id) return &project;
    return nullptr;
}

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // In UTF-8 every byte after a character's first has the form 10xxxxxx, so counting the others
    // counts code points: six Cyrillic letters take 12 bytes and give 6.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace tarnwick_iced::view
