// Test labels: concurrency
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "wick_core/i18n.hpp"

using namespace wick_core::i18n;

TEST(Language, NewThreadsStartInRussianAndScopesRestore) {
    with_language(Language::English, [] {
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
    ASSERT_EQ(rows.size(), 728u);
    for (const auto& row : rows) {
        EXPECT_NE(row.russian, row.english);
        // Where a side repeats, the first row holding it decides.
        const KnownPair* first = nullptr;
        for (const auto& other : rows)
            if (other.english == row.english || other.russian == row.english) {
                first = &other;
                break;
            }
        with_language(Language::Russian, [&] { EXPECT_EQ(recorded(row.english), first->russian); });
    }
    with_language(Language::Russian, [] {
        EXPECT_EQ(recorded("Quit"), "Завершить работу");
        EXPECT_EQ(recorded("Database dump over SSH"), "Дамп БД по SSH");
        EXPECT_EQ(recorded("Import project"), "Импортировать проект");
        EXPECT_EQ(recorded("The user stopped the backup"), "Копирование остановлено пользователем");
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
    const Case cases[] = {
        {Language::Russian, "The user stopped the backup ", "The user stopped the backup "},
        {Language::Russian, "the user stopped the backup", "the user stopped the backup"},
        {Language::Russian, "", ""},
        {Language::English,
         "Tarnwick cannot connect to the SSH agent. Check that the agent is available in the app's launch environment",
         "Tarnwick cannot connect to the SSH agent. Check that the agent is available in the app's launch environment"},
        {Language::Russian,
         "Tarnwick не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения",
         "Приложение не может подключиться к SSH-агенту. Проверьте, доступен ли агент в окружении запуска приложения"},
        {Language::Russian, "Tarnwick closed before the backup could be confirmed. Run the backup again.",
         "Программа закрылась до завершения. Готовая копия не подтверждена; запустите задание заново."},
        {Language::Russian, "macOS did not confirm that automatic sleep is disabled", "logind не подтвердил защиту от сна"},
        {Language::English, "macOS не подтвердила защиту от сна",
         "logind did not confirm that automatic sleep is disabled"},
    };
    for (const auto& c : cases)
        with_language(c.language, [&] { EXPECT_EQ(recorded(c.stored), c.shown) << c.stored; });
}
