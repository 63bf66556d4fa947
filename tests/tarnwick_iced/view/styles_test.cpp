// The formatters and the button and input colours the views share.
#include "tarnwick_iced/view/styles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

namespace view = tarnwick_iced::view;
using view::Look;
using wick_core::i18n::Language;
using wick_core::i18n::with_language;

TEST(Formatters, Bytes) {
    struct Case {
        std::uint64_t n;
        const char* english;
        const char* russian;
    };
    // Under 1024 the count is printed whole; above it there is one decimal. 1280 / 1024 is 1.25
    // and prints as 1.2. The unit is picked before rounding: 1048575 is still below 1 MiB, so it
    // stays in KiB though it rounds to 1024.0. GiB is the largest unit, so 5 << 40 gives 5120.0
    // GiB.
    const Case cases[] = {
        {0, "0 B", "0 Б"},
        {1023, "1023 B", "1023 Б"},
        {1024, "1.0 KiB", "1.0 КиБ"},
        {1280, "1.2 KiB", "1.2 КиБ"},  // an exact tie goes to the even digit
        {1048575, "1024.0 KiB", "1024.0 КиБ"},
        {1048576, "1.0 MiB", "1.0 МиБ"},
        {1073741824, "1.0 GiB", "1.0 ГиБ"},
        {5ull << 40, "5120.0 GiB", "5120.0 ГиБ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_language(Language::English, [&] { return view::bytes(c.n); }), c.english);
        EXPECT_EQ(with_language(Language::Russian, [&] { return view::bytes(c.n); }), c.russian);
    }
}

// Dates are checked as UTC wall time, so TZ is set first and tzset makes the C library reread it.
// The setting stays in force for later tests in the same process.
TEST(Formatters, Dates) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(with_language(Language::English, [] { return view::date(0); }), "1970-01-01 00:00");
    EXPECT_EQ(with_language(Language::Russian, [] { return view::date(1772719620); }), "05.03.2026, 14:07");
    EXPECT_EQ(with_language(Language::English, [] { return view::date(1772719620); }), "2026-03-05 14:07");
    // 2^63 is one more than a signed 64-bit time can hold, so a dash stands in for the date.
    EXPECT_EQ(view::date(std::uint64_t(1) << 63), "—");
    // The first refused second; the one before it, on the next line, still formats as a date.
    EXPECT_EQ(view::date(185480451504000), "—");
    EXPECT_NE(view::date(185480451503999), "—");
}

// One profile is changed step by step, so later checks rely on fields set earlier.
TEST(Formatters, ProtocolAndAddress) {
    wick_desktop::Profile project;
    project.source.kind = "webdav";
    EXPECT_EQ(with_language(Language::English, [&] { return view::protocol(project); }), "Connection");
    EXPECT_EQ(with_language(Language::Russian, [&] { return view::protocol(project); }), "Подключение");
    project.source.kind = "database";
    project.source.host = "ignored";
    // The host is set but not used for this kind; a domain, once given, is shown instead.
    EXPECT_EQ(view::address(project), "") << "a database project without settings has no address";
    project.domain = "shop.example";
    EXPECT_EQ(view::address(project), "shop.example");
    project.domain.clear();
    project.source.kind = "http";
    project.source.root = "https://example.com/";
    EXPECT_EQ(view::address(project), "https://example.com/");
    project.source.kind = "sftp";
    // The host set earlier is used now, and the root left from the http step is not.
    EXPECT_EQ(view::address(project), "ignored");
}

TEST(Palette, ButtonAndInputColours) {
    using S = view::ButtonState;
    // A disabled coloured button looks exactly like a disabled plain one.
    EXPECT_EQ(view::button_colours(Look::Accent, S::Disabled), view::button_colours(Look::Plain, S::Disabled));
    EXPECT_EQ(view::button_colours(Look::Danger, S::Disabled), view::button_colours(Look::Plain, S::Disabled));
    EXPECT_EQ(view::button_colours(Look::Danger, S::Hovered).background, view::palette::DANGER_HOVER);
    EXPECT_EQ(view::button_colours(Look::Accent, S::Active).text, view::palette::SURFACE);
    EXPECT_EQ(view::button_colours(Look::Plain, S::Pressed).border, view::palette::ACCENT);
    // A name link changes only while hovered.
    EXPECT_EQ(view::button_colours(Look::NameLink, S::Pressed).text, view::palette::TEXT);
    EXPECT_EQ(view::button_colours(Look::NameLink, S::Disabled).text, view::palette::TEXT);
    EXPECT_EQ(view::button_colours(Look::NameLink, S::Hovered).text, view::palette::STRONG);
    EXPECT_EQ(view::input_colours(true).border, view::palette::ACCENT);
    EXPECT_EQ(view::input_colours(false).border, view::palette::EDGE);
    EXPECT_EQ(view::hex(view::palette::TEXT), "#172B42");
    // Three Cyrillic letters take six bytes in UTF-8, so this counts characters and not bytes.
    EXPECT_EQ(view::characters("абв"), 3u);
}

}  // namespace
