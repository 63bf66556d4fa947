// The SQLite layer: bound parameters round-trip, typed reads refuse other
// storage classes, a transaction rolls back unless committed.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace {

using namespace wick_desktop::sqlite;
using tarnwick_test::error_of;

// The file lives in the caller's directory, which must outlast the returned connection.
Connection scratch(const tarnwick_test::TempDir& dir) {
    auto db = Connection::open(dir.path() / "t.sqlite", Mode::read_write_create);
    db.execute("CREATE TABLE t(id TEXT PRIMARY KEY, n INTEGER, s TEXT)");
    return db;
}

TEST(Sqlite, BoundValuesRoundTripWithoutQuoting) {
    tarnwick_test::TempDir dir;
    auto db = scratch(dir);
    // The quote would end a pasted literal, and the zero byte would cut a C string short. Both
    // must survive, so values are bound together with their length.
    std::string hostile = "x'); DROP TABLE t; --";
    hostile.push_back('\0');
    hostile += "tail";
    db.run("INSERT INTO t(id,n,s) VALUES(?1,?2,?3)", "a", std::int64_t{-5}, hostile);
    // The largest signed 64-bit value is also the largest unsigned one that SQLite can store.
    // nullopt is bound as NULL.
    db.run("INSERT INTO t(id,n,s) VALUES(?1,?2,?3)", "b", std::uint64_t{std::numeric_limits<std::int64_t>::max()},
           std::nullopt);
    auto& select = db.cached("SELECT n, s FROM t WHERE id=?1");
    select.bind_all("a");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.integer(0), -5);
    EXPECT_EQ(select.text(1), hostile);
    EXPECT_FALSE(select.step());
    // The same cached statement is bound again after its first run reached the end, and it must
    // then find the other row.
    select.bind_all("b");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.unsigned_integer(0), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(select.optional_text(1), std::nullopt);
    // text() refuses NULL, while optional_text() above turns it into nullopt. The index in the
    // message counts from 0.
    EXPECT_EQ(error_of([&] { select.text(1); }), "invalid column type Null at index 1, name s");
}

TEST(Sqlite, TypedReadsAndRangeChecks) {
    tarnwick_test::TempDir dir;
    auto db = scratch(dir);
    db.run("INSERT INTO t(id,n,s) VALUES('a',-1,'x')");
    auto statement = db.prepare("SELECT n, s FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(error_of([&] { statement.unsigned_integer(0); }), "integer -1 at index 0 is negative");
    EXPECT_EQ(error_of([&] { statement.integer(1); }), "invalid column type Text at index 1, name s");
    // 2^63 is one above the signed maximum. It is refused instead of wrapping to a negative
    // number.
    EXPECT_EQ(error_of([&] { db.run("SELECT ?1", std::uint64_t{1} << 63); }),
              "integer 9223372036854775808 is out of range for SQLite");
}

TEST(Sqlite, ErrorsCarrySqliteTextAndCode) {
    tarnwick_test::TempDir dir;
    auto db = scratch(dir);
    db.run("INSERT INTO t(id) VALUES('a')");
    try {
        db.run("INSERT INTO t(id) VALUES('a')");
        // Reached only if the duplicate key was accepted.
        FAIL();
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "UNIQUE constraint failed: t.id");
        // Stops before the next line would dereference a null cause.
        ASSERT_NE(sqlite_cause(error), nullptr);
        EXPECT_EQ(sqlite_cause(error)->primary(), 19);  // SQLITE_CONSTRAINT
    }
    EXPECT_EQ(error_of([&] { db.prepare("SELEC 1"); }), "near \"SELEC\": syntax error");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    tarnwick_test::TempDir dir;
    auto db = scratch(dir);
    {
        // Leaves its scope without a commit, so the destructor has to undo the insert.
        Transaction transaction(db);
        db.run("INSERT INTO t(id) VALUES('dropped')");
    }
    {
        Transaction transaction(db);
        db.run("INSERT INTO t(id) VALUES('kept')");
        transaction.commit();
    }
    // SQLite reports autocommit only while no transaction is open, so both scopes have ended
    // theirs.
    EXPECT_TRUE(db.autocommit());
    auto statement = db.prepare("SELECT group_concat(id) FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "kept");
}

TEST(Sqlite, ReadOnlyConnectionRefusesWrites) {
    tarnwick_test::TempDir dir;
    { auto db = scratch(dir); }
    auto reader = Connection::open(dir.path() / "t.sqlite", Mode::read_only);
    EXPECT_EQ(error_of([&] { reader.run("INSERT INTO t(id) VALUES('a')"); }),
              "attempt to write a readonly database");
    // Read-only mode must not create a missing file, unlike the mode that scratch() uses.
    EXPECT_NE(error_of([&] { Connection::open(dir.path() / "missing.sqlite", Mode::read_only); }), "no error");
}

}  // namespace
