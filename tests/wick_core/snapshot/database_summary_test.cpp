#include <gtest/gtest.h>

#include "wick_core/snapshot/database_summary.hpp"

using namespace wick_core;
using database::DatabaseSummary;

namespace {
DatabaseSummary sample() {
    return {"postgresql", "shop",   "postgresql-custom", "database/postgresql.dump", 4096,
            std::string(64, 'a'), "pg_dump (PostgreSQL) 15.18", 0, 1700000000, {"one", "two"}};
}
}  // namespace

TEST(DatabaseSummary, WritesTenKeysInOrderAndReadsThemBack) {
    const char* expected =
        R"({"engine":"postgresql","name":"shop","format":"postgresql-custom","path":"database/postgresql.dump",)"
        R"("bytes":4096,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("tool_version":"pg_dump (PostgreSQL) 15.18","started_at":0,"completed_at":1700000000,)"
        R"("warnings":["one","two"]})";
    EXPECT_EQ(json::compact(sample().to_json()), expected);
    EXPECT_EQ(DatabaseSummary::parse(expected), sample());
    // Unknown keys are skipped.
    auto with_extra = sample().to_json();
    with_extra["later"] = 1;
    EXPECT_EQ(DatabaseSummary::parse(json::compact(with_extra)), sample());
}

TEST(DatabaseSummary, RefusesMissingMistypedAndRepeatedKeys) {
    auto missing = sample().to_json();
    missing.erase("tool_version");
    EXPECT_THROW(
        {
            try {
                DatabaseSummary::parse(json::compact(missing));
            } catch (const Error& e) {
                EXPECT_EQ(e.full(), "missing field `tool_version`");
                throw;
            }
        },
        Error);
    auto mistyped = sample().to_json();
    mistyped["bytes"] = "4096";
    EXPECT_THROW(DatabaseSummary::parse(json::compact(mistyped)), Error);
    EXPECT_THROW(DatabaseSummary::parse(R"({"engine":"a","engine":"b"})"), Error);
    EXPECT_THROW(DatabaseSummary::parse("[]"), Error);
}
