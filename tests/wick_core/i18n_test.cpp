// Test labels: concurrency
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <thread>

#include "wick_core/i18n.hpp"

using namespace wick_core::i18n;

// Pins down how the interface language is chosen and how stored messages are shown in it. The
// language belongs to a thread; with_language sets it for one call and puts the earlier one back
// on return or on a throw, and text, format, plural and recorded all follow it. recorded looks a
// stored text up on either side of the known_pairs table, also under an earlier program name, and
// gives back a text it does not know as it stands.
TEST(Language, NewThreadsStartInRussianAndScopesRestore) {
    with_language(Language::English, [] {
        // Starts as English, so only the new thread's own write can turn it into Russian. The join
        // makes that write visible before the check.
        Language seen = Language::English;
        std::thread([&] { seen = current(); }).join();
        EXPECT_EQ(seen, Language::Russian);
        EXPECT_EQ(text("да", "yes"), "yes");
        EXPECT_EQ(format("{} файлов", "{} files", 3), "3 files");
    });
    EXPECT_EQ(current(), Language::Russian);
    EXPECT_THROW(with_language(Language::English, [] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(current(), Language::Russian);
    // Any value other than 0 counts as English.
    with_language(static_cast<Language>(7), [] { EXPECT_EQ(text("да", "yes"), "yes"); });
}

TEST(Recorded, EveryRowSwitchesSidesAndTheEarlierRowWins) {
    auto rows = known_pairs();
    // An exact count, so adding or removing a pair means changing this number too.
    ASSERT_EQ(rows.size(), 866u);
    for (const auto& row : rows) {
        EXPECT_NE(row.russian, row.english);
        // Where a side repeats, the first row holding it decides.
        const KnownPair* first = nullptr;
        // Finds the expected row by plain scan, comparing the English text with both sides of each
        // row. If rows 10 and 50 shared an English text, both would expect the Russian of row 10.
        // The row itself matches at the latest, so first is never null after the loop.
        for (const auto& other : rows)
            if (other.english == row.english || other.russian == row.english) {
                first = &other;
                break;
            }
        with_language(Language::Russian, [&] { EXPECT_EQ(recorded(row.english), first->russian); });
    }
    // Fixed wordings, because the loop above takes its expectations from the table itself and
    // would not notice a changed translation.
    with_language(Language::Russian, [] {
        EXPECT_EQ(recorded("Quit"), "Завершить работу");
        EXPECT_EQ(recorded("Database dump over SSH"), "Дамп БД по SSH");
        EXPECT_EQ(recorded("Import project"), "Импортировать проект");
        EXPECT_EQ(recorded("The user stopped the backup"), "Копирование остановлено пользователем");
        EXPECT_EQ(recorded("This archive can be read; delete it instead"),
                  "Архив читается, его можно удалить обычным способом");
    });
    with_language(Language::English, [] {
        EXPECT_EQ(recorded("Копирование остановлено пользователем"), "The user stopped the backup");
    });
}

TEST(Recorded, ExactMatchesOnlyAndOlderWordings) {
    struct Case {
        Language language;
        std::string_view stored;
        std::string_view shown;
    };
    // The first three rows come back as they went in: a trailing space, a different case or an
    // empty text is no match. Later rows show that a text already in the current language is still
    // replaced when its wording is outdated, and that an old wording may lead to a quite different
    // sentence.
    const Case cases[] = {
        {Language::Russian, "The user stopped the backup ", "The user stopped the backup "},
        {Language::Russian, "the user stopped the backup", "the user stopped the backup"},
        {Language::Russian, "", ""},
        {Language::English,
         "Tarnwick cannot connect to the SSH agent. Check that the agent is available in the app's launch environment",
         "Пелко cannot connect to the SSH agent. Check that the agent is available in the app's launch environment"},
        {Language::Russian,
         "Tarnwick не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
         "Приложение не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения"},
        {Language::English,
         "Tarnwick не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
         "Пелко cannot connect to the SSH agent. Check that the agent is available in the app's launch environment"},
        {Language::Russian, "Tarnwick closed before the backup could be confirmed. Run the backup again.",
         "Программа закрылась до завершения. Готовая копия не подтверждена; запустите задание заново."},
        {Language::English, "The SFTP file content changed after a disconnect. Tarnwick stopped the backup",
         "The SFTP file content changed after a disconnect. Пелко stopped the backup"},
        // Messages named the program "Tarnwick" before its display name was
        // settled; a text stored then shows the pair that replaced it.
        {Language::Russian, "Open Tarnwick", "Открыть Пелко"},
        {Language::English, "Открыть Tarnwick", "Open Пелко"},
        {Language::English, "Архив приложения «Tarnwick»", "Пелко archive"},
        {Language::Russian, "Tarnwick archive", "Архив приложения «Пелко»"},
        {Language::English, "Tarnwick expects a regular archive file at {}", "Пелко expects a regular archive file at {}"},
        {Language::Russian, ". If an SFTP file grows during the backup, Tarnwick saves its original length and checks "
                            "the saved range again with SHA-256",
         ". При дописывании SFTP-файла сохраняется первоначальная длина; содержимое диапазона повторно проверяется по "
         "SHA-256"},
        // The name must be the whole difference, at every place it stands.
        {Language::Russian, "Open tarnwick", "Open tarnwick"},
        {Language::Russian, "Open Tarnwick ", "Open Tarnwick "},
        {Language::Russian, "Tarnwick", "Tarnwick"},
        {Language::Russian, "Tarnwick — logical dump of {}", "Tarnwick — logical dump of {}"},
        {Language::Russian, "macOS did not confirm that automatic sleep is disabled", "logind не подтвердил защиту от сна"},
        {Language::English, "macOS не подтвердила защиту от сна",
         "logind did not confirm that automatic sleep is disabled"},
    };
    for (const auto& c : cases)
        with_language(c.language, [&] { EXPECT_EQ(recorded(c.stored), c.shown) << c.stored; });
}

TEST(Recorded, EveryRowNamingTheProgramIsFoundUnderTheEarlierName) {
    // Every row that names the program, stored with the earlier name on
    // either side and at every place, comes back in the current language.
    auto earlier = [](std::string_view side) {
        std::string out(side);
        // Positions and sizes are in bytes. In "Open Пелко" the name is found at 5 and its ten
        // UTF-8 bytes give way to eight; the search goes on from 5. It ends because the
        // replacement does not contain the display name.
        for (auto at = out.find(DISPLAY_NAME); at != std::string::npos; at = out.find(DISPLAY_NAME, at))
            out.replace(at, DISPLAY_NAME.size(), "Tarnwick");
        return out;
    };
    // Counts the sides that name the program. Without the final check the test would pass with
    // nothing tried if no row held the name.
    int renamed = 0;
    for (const auto& row : known_pairs()) {
        // No current text carries the earlier name.
        EXPECT_EQ(row.russian.find("Tarnwick"), std::string_view::npos) << row.russian;
        EXPECT_EQ(row.english.find("Tarnwick"), std::string_view::npos) << row.english;
        for (const auto& side : {row.russian, row.english}) {
            if (side.find(DISPLAY_NAME) == std::string_view::npos) continue;
            ++renamed;
            std::string stored = earlier(side);
            // Each stored side is looked up in both languages, so one of the two lookups stays in
            // the language it was stored in and must still bring the current name.
            with_language(Language::Russian, [&] { EXPECT_EQ(recorded(stored), row.russian) << stored; });
            with_language(Language::English, [&] { EXPECT_EQ(recorded(stored), row.english) << stored; });
        }
    }
    EXPECT_GT(renamed, 0);
}

TEST(Plural, EachLanguageCountsByItsOwnRules) {
    // Whole numbers in Russian fall under one, few or many; other is there because the message
    // syntax requires it.
    const char* russian = "{0, plural, one{# копия} few{# копии} many{# копий} other{# копии}}";
    const char* english = "{0, plural, one{# copy} other{# copies}}";
    // Russian goes by the last digits: 21 takes the form of 1 and 24 that of 2, but 11 and 111
    // take the form of 5. English singles out 1 alone, so 21 is plural there.
    const std::tuple<std::uint64_t, const char*, const char*> rows[] = {
        {0, "0 копий", "0 copies"},   {1, "1 копия", "1 copy"},       {2, "2 копии", "2 copies"},
        {5, "5 копий", "5 copies"},   {11, "11 копий", "11 copies"},  {21, "21 копия", "21 copies"},
        {24, "24 копии", "24 copies"}, {111, "111 копий", "111 copies"},
    };
    for (const auto& [count, ru, en] : rows) {
        EXPECT_EQ(with_language(Language::Russian, [&] { return plural(russian, english, count); }), ru);
        EXPECT_EQ(with_language(Language::English, [&] { return plural(russian, english, count); }), en);
    }
    // A side that is no plural message gives the count alone.
    EXPECT_EQ(with_language(Language::English, [&] { return plural("{0, plural, one{", "{0, plural, one{", 3); }), "3");
}
