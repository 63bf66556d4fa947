#include <gtest/gtest.h>

#include <cerrno>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

using namespace wick_core;

TEST(Error, ChainDisplaysOutermostFirstAndSkipsWrappers) {
    Error error = os_error(ENOENT, "Could not open a.txt");
    error.context("Backup failed");
    EXPECT_EQ(error.message(), "Backup failed");
    EXPECT_EQ(error.full(), "Backup failed: Could not open a.txt: No such file or directory (os error 2)");
    EXPECT_STREQ(error.what(), error.full().c_str());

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
    Error error = cancel::cancelled_io().context("Copy failed");
    EXPECT_EQ(error.full(), "Copy failed: Копирование остановлено пользователем");
    i18n::with_language(i18n::Language::English,
                        [&] { EXPECT_EQ(error.full(), "Copy failed: The user stopped the backup"); });
    EXPECT_TRUE(cancel::is_cancelled(error));
}

TEST(Error, WithContextAndForeignExceptions) {
    try {
        with_context("Reading the list", [] { throw Error("bad line"); });
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.full(), "Reading the list: bad line");
    }
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        EXPECT_EQ(current_error().full(), "boom");
    }
}
