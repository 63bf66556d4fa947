// The thread's interface language and bilingual message pairs.
//
// Every user-visible text is a pair of literals, Russian and English; the
// building thread's language picks one side when the text is built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace wick_core::i18n {

enum class Language : std::uint8_t { Russian = 0, English = 1 };

// The program's display name, the same in both languages. Code, file names,
// temporary prefixes and wire texts say "tarnwick" instead.
inline constexpr std::string_view DISPLAY_NAME = "Пелко";

// The calling thread's language (Russian on a thread that never set one).
Language current() noexcept;

// Guard that restores the thread's previous language.
class Reset {
public:
    explicit Reset(Language previous) noexcept : previous_(previous) {}
    ~Reset();
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    Language previous_;
};

namespace detail {
void set_language(Language language) noexcept;
}

// Runs `call` with the thread's language set to `language`.
template <class F>
decltype(auto) with_language(Language language, F&& call) {
    Reset reset(current());
    detail::set_language(language);
    return std::forward<F>(call)();
}

inline bool is_russian(Language language) noexcept { return static_cast<std::uint8_t>(language) == 0; }

// One side of a message pair, chosen by the thread's language now.
inline std::string_view text(std::string_view russian, std::string_view english) noexcept {
    return is_russian(current()) ? russian : english;
}

// A formatted pair: the side is chosen first, then formatted. Both sides are
// checked at compile time against the arguments.
template <class... Args>
std::string format(fmt::format_string<Args...> russian, fmt::format_string<Args...> english, Args&&... args) {
    auto side = is_russian(current()) ? russian : english;
    return fmt::format(side, std::forward<Args>(args)...);
}

// A count in words by the plural rules of the thread's language (ICU): each
// side is an ICU message whose one argument is the count, such as
// "{0, plural, one{# файл} few{# файла} other{# файлов}}" and
// "{0, plural, one{# file} other{# files}}". A side that is not such a message
// gives the count alone.
std::string plural(std::string_view russian, std::string_view english, std::uint64_t count);

// One row of the table of known pairs.
struct KnownPair {
    std::string_view russian;
    std::string_view english;
};

// The table of known pairs, in search order.
std::span<const KnownPair> known_pairs() noexcept;

// A stored message shown in the current language: one side of a known pair,
// or the text unchanged. A text stored while messages named the program
// "Tarnwick" is shown as the pair that replaced it.
std::string_view recorded(std::string_view text) noexcept;

}  // namespace wick_core::i18n
