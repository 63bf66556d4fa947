// Retention policy records: the default for a project without a row, the
// keep-limit range, replacing a row, and rows that do not fit the record.
#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_desktop/backup_management.hpp"
#include "wick_desktop/sqlite.hpp"

namespace {

namespace management = wick_desktop::backup_management;
using management::Policy;
using tarnwick_test::error_in_english;

// Gives each test its own catalog file with the policy table in place. The directory is declared
// before the connection, so the connection closes before the directory goes away.
class Policies : public ::testing::Test {
protected:
    void SetUp() override {
        catalog.emplace(wick_desktop::sqlite::Connection::open(dir.path() / "catalog.sqlite",
                                                               wick_desktop::sqlite::Mode::read_write_create));
        management::init(*catalog);
    }
    tarnwick_test::TempDir dir;
    std::optional<wick_desktop::sqlite::Connection> catalog;
};

TEST_F(Policies, AProjectWithoutARowKeepsEverythingInFullCopies) {
    // An unknown project reads as the default policy, while policies() lists stored rows only and
    // stays empty.
    EXPECT_EQ(management::for_run(*catalog, "p"), Policy{});
    EXPECT_TRUE(management::policies(*catalog).empty());
}

TEST_F(Policies, KeepLimitsFromOneTo9999OrNone) {
    // Both ends of the range are tried with their outer neighbours: 1 and 9999 pass, 0 and 10000
    // fail.
    const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
        {std::nullopt, true}, {1, true}, {9999, true}, {0, false}, {10000, false},
    };
    for (const auto& [keep, valid] : cases) {
        const Policy policy{keep, true};
        EXPECT_EQ(error_in_english([&] { management::validate(policy); }),
                  valid ? "no error" : "Enter a backup count from 1 to 9999 or leave this field empty.");
    }
}

TEST_F(Policies, StoringAgainReplacesTheRow) {
    management::store(*catalog, "p", Policy{3, true});
    management::store(*catalog, "q", Policy{std::nullopt, false});
    EXPECT_EQ(management::for_run(*catalog, "p"), (Policy{3, true}));
    // Storing the default values keeps the row instead of deleting it, so two projects are still
    // listed below.
    management::store(*catalog, "p", Policy{std::nullopt, false});
    EXPECT_EQ(management::for_run(*catalog, "p"), Policy{});
    auto all = management::policies(*catalog);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["p"], Policy{});
    // No limit is stored as NULL.
    auto& keep = catalog->cached("SELECT keep_latest IS NULL FROM backup_policies WHERE profile_id='q'");
    ASSERT_TRUE(keep.step());
    EXPECT_TRUE(keep.boolean(0));
    // The cached statement outlives this test's use of it; the reset ends its unfinished read.
    keep.reset();
}

TEST_F(Policies, RowsOutsideTheRecordAreErrors) {
    // 4294967296 is 2^32, one more than a 32-bit limit can hold, yet it fits SQLite's 64-bit
    // integer. A plain cast would turn it into 0.
    catalog->execute("INSERT INTO backup_policies VALUES('big', 4294967296, 0)");
    EXPECT_EQ(error_in_english([&] { management::for_run(*catalog, "big"); }),
              "keep_latest out of range: 4294967296");
    // One unreadable row fails the whole listing instead of being left out.
    EXPECT_NE(error_in_english([&] { management::policies(*catalog); }), "no error");
    // A failed read leaves the catalog usable.
    catalog->execute("DELETE FROM backup_policies");
    EXPECT_TRUE(management::policies(*catalog).empty());
}

}  // namespace
