/*
 * Checks how an error chain is turned into text, how a cause is found in it by type, and which
 * language its words come in. Two kinds of cause behave differently: text from os_error is fixed
 * in the language in force when the error is made, while the cancellation cause is worded again at
 * each display. The locale test therefore builds errors under one language and reads them under
 * both, with the C library set to the opposite language.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/support.hpp"

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

using namespace wick_core;

TEST(Error, ChainDisplaysOutermostFirstAndSkipsWrappers) {
    // The language is set around the construction alone. The checks below run outside it and still
    // expect English, because os_error has already taken its words.
    Error error = i18n::with_language(i18n::Language::English,
                                      [] { return os_error(ENOENT, "Could not open a.txt").context("Backup failed"); });
    EXPECT_EQ(error.message(), "Backup failed");
    EXPECT_EQ(error.full(), "Backup failed: Could not open a.txt: No such file or directory");
    EXPECT_STREQ(error.what(), error.full().c_str());

    // The search goes by type through the chain, so the context wrapped around the error does not
    // hide the IoError or its number.
    const IoError* io = error.find<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), IoKind::not_found);
    EXPECT_EQ(io->os_error(), ENOENT);

    // An I/O wrapper without text of its own adds nothing to the display.
    Error wrapped = io_error(IoKind::other, Error("inner"));
    EXPECT_EQ(wrapped.full(), "inner");
    EXPECT_EQ(wrapped.find<IoError>()->kind(), IoKind::other);
}

TEST(Error, CauseTextFollowsTheDisplayingThreadsLanguage) {
    // No language is chosen here, so the first check relies on Russian being the one in force by
    // default. The context is plain text and stays the same in both displays.
    Error error = cancel::cancelled_io().context("Copy failed");
    EXPECT_EQ(error.full(), "Copy failed: Копирование остановлено пользователем");
    i18n::with_language(i18n::Language::English,
                        [&] { EXPECT_EQ(error.full(), "Copy failed: The user stopped the backup"); });
    EXPECT_TRUE(cancel::is_cancelled(error));
}

namespace {

// The process's locale set to a compiled copy of `name` ("ru_RU.UTF-8") for
// the guard's life, so that the C library's own texts come in that language.
class ProcessLocale {
public:
    // For "ru_RU.UTF-8" the base is "ru_RU", the source name localedef expects. A copy already in
    // the folder is reused; if compiling fails, the guard returns with ready_ false and the
    // environment untouched.
    ProcessLocale(const tarnwick_test::TempDir& folder, const std::string& name) {
        const std::string base = name.substr(0, name.find('.'));
        const std::string target = (folder.path() / name).string();
        if (!std::filesystem::exists(target) &&
            tarnwick_test::run("localedef -i " + base + " -f UTF-8 '" + target + "' >/dev/null 2>&1") != 0)
            return;
        ::setenv("LOCPATH", folder.path().c_str(), 1);
        ::unsetenv("LANGUAGE");
        // LOCPATH has to be set before this call, as glibc looks there while loading the locale.
        // LANGUAGE is cleared because it would override the locale's choice of message language.
        ready_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~ProcessLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

}  // namespace

// The causes a user meets and can mend, in the window's language whatever
// the process's locale says; the number stays for the job log only.
TEST(Error, SystemTextsFollowTheChosenLanguageNotTheLocale) {
    struct Row {
        int number;
        std::string_view russian;
        std::string_view english;
    };
    // EPERM shares the wording of EACCES in both languages, although the C library words them
    // differently. ENOTSOCK, 88 on Linux, stands for numbers without a sentence of their own,
    // which fall back to the bare number.
    const Row rows[] = {
        {EACCES, "Недостаточно прав доступа", "Permission denied"},
        {EPERM, "Недостаточно прав доступа", "Permission denied"},
        {EROFS, "Диск доступен только для чтения", "Read-only file system"},
        {ENOSPC, "На диске не осталось места", "No space left on device"},
        {EDQUOT, "Дисковая квота исчерпана", "Disk quota exceeded"},
        {ENOENT, "Нет такого файла или папки", "No such file or directory"},
        {EEXIST, "Файл уже существует", "File exists"},
        {ENAMETOOLONG, "Слишком длинное имя файла", "File name too long"},
        {EIO, "Ошибка ввода-вывода: диск или устройство не отвечает", "Input/output error"},
        {ECONNREFUSED, "Сервер отказал в подключении", "Connection refused"},
        {ECONNRESET, "Сервер разорвал соединение", "Connection reset by peer"},
        {ETIMEDOUT, "Время ожидания соединения истекло", "Connection timed out"},
        {EHOSTUNREACH, "Сервер недоступен: нет маршрута до него", "No route to host"},
        {ENETUNREACH, "Сеть недоступна", "Network is unreachable"},
        {EPIPE, "Соединение закрыто другой стороной", "Broken pipe"},
        {ENOTSOCK, "Системная ошибка 88", "System error 88"},
    };
    tarnwick_test::TempDir locales("tarnwick-locales-");
    // Each locale is paired with the other language, so words taken straight from the C library
    // would come out wrong.
    const std::pair<std::string, i18n::Language> cases[] = {{"ru_RU.UTF-8", i18n::Language::English},
                                                            {"en_US.UTF-8", i18n::Language::Russian}};
    for (const auto& [locale, language] : cases) {
        ProcessLocale process(locales, locale);
        if (!process.ready()) GTEST_SKIP() << "the locale " << locale << " cannot be compiled here (package locales)";
        // Without this check the English comparisons could pass merely because the C library had
        // no Russian texts to offer.
        if (locale.starts_with("ru")) {
            ASSERT_STRNE(std::strerror(EACCES), "Permission denied") << "the C library's Russian texts (libc-l10n)";
        }
        for (const Row& row : rows) {
            Error error = i18n::with_language(language, [&] { return os_error(row.number); });
            const std::string_view expected = i18n::is_russian(language) ? row.russian : row.english;
            for (auto shown : {i18n::Language::Russian, i18n::Language::English})
                i18n::with_language(shown, [&] { EXPECT_EQ(error.full(), expected) << locale << " " << row.number; });
            const std::string number = "os error " + std::to_string(row.number);
            const std::string logged = error.logged();
            // Both log forms are accepted: "[os error 13]" when the shown text is already the
            // system's, and "[Permission denied (os error 13)]" when it differs.
            EXPECT_TRUE(logged.find("(" + number + ")]") != std::string::npos ||
                        logged.find("[" + number + "]") != std::string::npos)
                << logged;
            // A sentence kept in a job record switches sides as a known pair.
            if (row.number != ENOTSOCK) {
                // The lookup starts from the Russian sentence and must give the English one, or
                // the same sentence back when Russian is chosen.
                EXPECT_EQ(i18n::with_language(language, [&] { return std::string(i18n::recorded(row.russian)); }),
                          expected);
            }
        }
        // The log keeps the system's words and number.
        Error denied = i18n::with_language(language, [] { return os_error(EACCES, "Could not open a.txt"); });
        EXPECT_EQ(i18n::with_language(i18n::Language::English, [] { return os_error(EACCES).logged(); }),
                  "Permission denied [os error 13]");
        EXPECT_EQ(i18n::with_language(i18n::Language::Russian, [] { return os_error(EACCES).logged(); }),
                  "Недостаточно прав доступа [Permission denied (os error 13)]");
        EXPECT_EQ(denied.find<IoError>()->os_error(), EACCES);
    }
}

TEST(Error, WithContextAndForeignExceptions) {
    try {
        // The exception has to come back out with the context in front. FAIL catches the case
        // where it is swallowed.
        with_context("Reading the list", [] { throw Error("bad line"); });
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.full(), "Reading the list: bad line");
    }
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // current_error reads the exception being handled, so it belongs inside a catch block.
        EXPECT_EQ(current_error().full(), "boom");
    }
}
