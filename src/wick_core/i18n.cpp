#include "wick_core/i18n.hpp"

#include <unicode/locid.h>
#include <unicode/msgfmt.h>
#include <unicode/unistr.h>

namespace wick_core::i18n {

namespace {

constinit thread_local Language LANGUAGE = Language::Russian;

constexpr KnownPair KNOWN_PAIRS[] = {
#include "wick_core/known_pairs.inc"
};

// The name messages gave the program before its display name was settled.
// Job results and log lines stored then still carry it.
constexpr std::string_view EARLIER_NAME = "Tarnwick";

// The row whose English side is `english`; a text not in the table fails the build.
consteval KnownPair row_of(std::string_view english) {
    for (const auto& row : KNOWN_PAIRS)
        if (row.english == english) return row;
    throw "not a known pair";
}

struct OlderWording {
    std::string_view stored;
    KnownPair current;
};

// Stored wordings that differ from their current pair by more than the name.
constexpr OlderWording OLDER_WORDINGS[] = {
    // Sleep prevention was worded for macOS before it ran on logind.
    {"macOS did not confirm that automatic sleep is disabled",
     row_of("logind did not confirm that automatic sleep is disabled")},
    {"macOS не подтвердила защиту от сна", row_of("logind did not confirm that automatic sleep is disabled")},
    {"Tarnwick не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
     row_of("Пелко cannot connect to the SSH agent. Check that the agent is available in the app's launch "
            "environment")},
};

bool same(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && a == b;
}

// True when `side` names the program and `stored` is `side` with every
// display name written as the earlier name.
bool with_earlier_name(std::string_view stored, std::string_view side) noexcept {
    auto at = side.find(DISPLAY_NAME);
    if (at == std::string_view::npos) return false;
    do {
        if (stored.substr(0, at) != side.substr(0, at)) return false;
        stored.remove_prefix(at);
        if (!stored.starts_with(EARLIER_NAME)) return false;
        stored.remove_prefix(EARLIER_NAME.size());
        side.remove_prefix(at + DISPLAY_NAME.size());
        at = side.find(DISPLAY_NAME);
    } while (at != std::string_view::npos);
    return same(stored, side);
}

}  // namespace

Language current() noexcept { return LANGUAGE; }

Reset::~Reset() { LANGUAGE = previous_; }

void detail::set_language(Language language) noexcept { LANGUAGE = language; }

std::span<const KnownPair> known_pairs() noexcept { return KNOWN_PAIRS; }

std::string plural(std::string_view russian, std::string_view english, std::uint64_t count) {
    const bool ru = is_russian(current());
    const std::string_view side = ru ? russian : english;
    UErrorCode status = U_ZERO_ERROR;
    icu::MessageFormat message(icu::UnicodeString::fromUTF8(icu::StringPiece(side.data(), std::int32_t(side.size()))),
                               icu::Locale(ru ? "ru" : "en"), status);
    icu::Formattable argument(static_cast<std::int64_t>(count));
    icu::UnicodeString made;
    icu::FieldPosition position;
    if (U_SUCCESS(status)) message.format(&argument, 1, made, position, status);
    if (U_FAILURE(status)) return std::to_string(count);
    std::string out;
    return made.toUTF8String(out);
}

std::string_view recorded(std::string_view text) noexcept {
    const bool russian = is_russian(current());
    auto side = [russian](const KnownPair& pair) { return russian ? pair.russian : pair.english; };
    for (const auto& row : KNOWN_PAIRS)
        if (same(row.russian, text) || same(row.english, text)) return side(row);
    for (const auto& older : OLDER_WORDINGS)
        if (same(older.stored, text)) return side(older.current);
    // No current text names the program "Tarnwick", so the earlier name is
    // looked for only when nothing matched and the name is there.
    if (text.find(EARLIER_NAME) == std::string_view::npos) return text;
    for (const auto& row : KNOWN_PAIRS)
        if (with_earlier_name(text, row.russian) || with_earlier_name(text, row.english)) return side(row);
    return text;
}

}  // namespace wick_core::i18n
