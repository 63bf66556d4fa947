// Retention policy records: the default for a project without a row, the
// keep-limit range, replacing a row, and rows that do not fit the record.
#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_desktop/jobs/backup_management.hpp"
#include "wick_desktop/projects/profiles.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace {

namespace management = wick_desktop::backup_management;
using management::Policy;
using tarnwick_test::error_in_english;

// Gives each test a new catalog file. The folder is declared before the connection, so it is
// destroyed after the connection has closed.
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
    // Looking up an unknown project returns the default without storing it, so the list on the
    // next line is still empty.
    EXPECT_EQ(management::for_run(*catalog, "p"), Policy{});
    EXPECT_TRUE(management::policies(*catalog).empty());
}

TEST_F(Policies, KeepLimitsFromOneTo9999OrNone) {
    // Tests both ends of the range and their neighbours. Zero is refused and does not mean "no
    // limit"; only an absent value does.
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
    management::store(*catalog, "p", Policy{std::nullopt, false});
    // This result alone looks the same as a missing row. The count of two below shows that the row
    // was replaced and not deleted.
    EXPECT_EQ(management::for_run(*catalog, "p"), Policy{});
    auto all = management::policies(*catalog);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["p"], Policy{});
    // No limit is stored as NULL.
    auto& keep = catalog->cached("SELECT keep_latest IS NULL FROM backup_policies WHERE profile_id='q'");
    // The database itself answers whether the value is NULL, so a stored zero could not pass for
    // it.
    ASSERT_TRUE(keep.step());
    EXPECT_TRUE(keep.boolean(0));
    // The statement is cached and outlives this test's use of it, so it is reset to end the read.
    keep.reset();
}

TEST_F(Policies, RowsOutsideTheRecordAreErrors) {
    // Written with plain SQL to get past the checks. The number is one more than 32 bits can hold,
    // and cutting it down would silently give 0.
    catalog->execute("INSERT INTO backup_policies VALUES('big', 4294967296, 0)");
    EXPECT_EQ(error_in_english([&] { management::for_run(*catalog, "big"); }),
              "keep_latest out of range: 4294967296");
    // One bad row fails the whole listing and is not left out of it.
    EXPECT_NE(error_in_english([&] { management::policies(*catalog); }), "no error");
    // A failed read leaves the catalog usable.
    catalog->execute("DELETE FROM backup_policies");
    EXPECT_TRUE(management::policies(*catalog).empty());
}

TEST(SavePolicy, NeedsAValidCountTheOperationLockAndTheProject) {
    using wick_core::i18n::Language;
    tarnwick_test::CatalogFixture fixture;
    wick_desktop::Profile profile;
    profile.name = "Site";
    profile.source.kind = "s3";
    profile.source.host = "bucket";
    profile.id = "5a0e8f1c-8c1b-4e1a-9e7b-3c0f4a7d2b10";
    fixture.catalog([&](auto& db) { db.run("INSERT INTO profiles(id,json) VALUES(?1,?2)", profile.id, profile.compact()); });
    // Unlike validate, save reports a refusal in its result, so the error text is read from there.
    auto save = [&](std::string_view id, Policy policy) {
        return wick_core::i18n::with_language(Language::English,
                                              [&] { return management::save(*fixture.state, id, policy); });
    };
    EXPECT_EQ(save(profile.id, Policy{0, false}).error(),
              "Enter a backup count from 1 to 9999 or leave this field empty.");
    // The count is valid here, so the unknown project is the sole reason for the refusal.
    EXPECT_EQ(save("missing", Policy{5, false}).error(), "Project not found");
    {
        // The permit lasts until the end of this block. The same save that is refused here for a
        // valid count and project succeeds once it is released.
        auto permit = fixture.state->operation_lock.try_acquire();
        ASSERT_TRUE(permit);
        EXPECT_EQ(save(profile.id, Policy{5, true}).error(), "Wait for the current operation to finish");
    }
    EXPECT_TRUE(save(profile.id, Policy{9999, true}).ok());
    EXPECT_EQ(fixture.catalog([&](auto& db) { return management::for_run(db, profile.id); }), (Policy{9999, true}));
    // The permit was given back.
    EXPECT_TRUE(fixture.state->operation_lock.try_acquire());
}

}  // namespace
