// Snapshot records and history pages: the JSON rules and the page borders
// (50/51 copies, equal times across a border, other projects, bad rows).
#include <string>

#include <gtest/gtest.h>

#include "support/catalog_fixture.hpp"
#include "support/messages.hpp"
#include "wick_desktop/catalog/snapshots.hpp"

namespace {

using tarnwick_test::CatalogFixture;
using tarnwick_test::error_of;
using wick_desktop::Snapshot;

// Already in the writer's exact form, with its key order and explicit nulls, so the round trip can
// be compared as text.
const char* const FULL =
    R"({"id":"a","profile_id":"p","created_at":5,"bytes":10,"file_count":2,"excluded":1,"web":null,)"
    R"("database":null,"path":"/x/a.tar","pinned":true,"base_id":"b"})";

TEST(SnapshotRecord, WritesElevenKeysInOrderAndReadsBack) {
    Snapshot s = Snapshot::parse(FULL);
    EXPECT_EQ(s.compact(), FULL);
    // The second round trip covers the other state of the optional parts: no base and not pinned.
    // It compares records, because the written text isn't fixed here.
    Snapshot plain = s;
    plain.base_id.reset();
    plain.pinned = false;
    EXPECT_EQ(Snapshot::parse(plain.compact()), plain);
}

TEST(SnapshotRecord, ReaderRules) {
    struct Case {
        const char* name;
        const char* json;
        const char* error;  // nullptr: reads
    };
    // Unknown keys are ignored, but a repeated key is an error. Byte positions count from 0 to the
    // start of the bad value: in the third row 50 characters precede "-1", so the message says
    // byte 50.
    const Case cases[] = {
        {"no pinned, no base, extra key", R"({"id":"a","profile_id":"p","created_at":1,"bytes":0,"file_count":0,"excluded":0,"path":"/a","extra":[1]})", nullptr},
        {"no excluded", R"({"id":"a","profile_id":"p","created_at":1,"bytes":0,"file_count":0,"path":"/a"})", "missing field `excluded`"},
        {"negative bytes", R"({"id":"a","profile_id":"p","created_at":1,"bytes":-1,"file_count":0,"excluded":0,"path":"/a"})", "invalid value: integer `-1`, expected u64 (at byte 50)"},
        {"fractional count", R"({"id":"a","profile_id":"p","created_at":1,"bytes":0,"file_count":1.5,"excluded":0,"path":"/a"})", "invalid type: floating point `1.5`, expected u64 (at byte 65)"},
        {"key twice", R"({"id":"a","id":"b","profile_id":"p","created_at":1,"bytes":0,"file_count":0,"excluded":0,"path":"/a"})", "duplicate field `id`"},
        {"no created_at", R"({"id":"a","profile_id":"p","bytes":0,"file_count":0,"excluded":0,"path":"/a"})", "missing field `created_at`"},
    };
    for (const auto& c : cases) {
        std::string error = error_of([&] { Snapshot::parse(c.json); });
        if (c.error) EXPECT_EQ(error, c.error) << c.name;
        else EXPECT_EQ(error, "no error") << c.name;
    }
    // The first case leaves out both keys, so this shows the defaults that the reader fills in.
    Snapshot s = Snapshot::parse(cases[0].json);
    EXPECT_FALSE(s.pinned);
    EXPECT_FALSE(s.base_id);
}

// Every test starts with an empty catalog. add() writes for the project it is given, while page()
// always reads project "p", so rows of other projects can be planted to check the filter.
struct History : ::testing::Test {
    CatalogFixture fixture;
    void add(const std::string& id, const std::string& profile, std::uint64_t created_at) {
        Snapshot s;
        s.id = id;
        s.profile_id = profile;
        s.created_at = created_at;
        s.path = "/a/" + id + ".tar";
        fixture.catalog([&](auto& db) { wick_desktop::insert_snapshot(db, s, false); });
    }
    wick_desktop::SnapshotPage page(const std::optional<wick_desktop::SnapshotCursor>& cursor = std::nullopt) {
        auto result = wick_desktop::snapshot_page(*fixture.state, "p", cursor);
        EXPECT_TRUE(result.ok()) << result.error();
        // After a failed read the test goes on with an empty page, because this function returns a
        // value and can't use ASSERT.
        return result.ok() ? *result : wick_desktop::SnapshotPage{};
    }
};

// The zero padding makes text order equal number order: "id-009" sorts before "id-010". Without it
// the checks on descending ids would not hold.
std::string id_of(int i) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "id-%03d", i);
    return buffer;
}

TEST_F(History, FiftyCopiesAreOnePage) {
    for (int i = 0; i < 50; ++i) add(id_of(i), "p", 100 + i);
    // The foreign row has the latest time, so it would head the page if the project filter were
    // missing.
    add("other", "q", 1'000);
    auto first = page();
    EXPECT_EQ(first.snapshots.size(), 50u);
    // A page that is exactly full must not promise another one, so the reader has to know whether
    // a 51st row exists.
    EXPECT_FALSE(first.next);
    EXPECT_EQ(first.snapshots.front().id, id_of(49));
    for (const auto& s : first.snapshots) EXPECT_EQ(s.profile_id, "p");
}

TEST_F(History, FiftyOneCopiesSpillToASecondPage) {
    for (int i = 0; i < 51; ++i) add(id_of(i), "p", 100 + i);
    auto first = page();
    ASSERT_EQ(first.snapshots.size(), 50u);
    ASSERT_TRUE(first.next);
    // The cursor names the last row shown, not the first one to come. Times run from 100 to 150,
    // the page shows 150 down to 101, and so the cursor is time 101 with id-001.
    EXPECT_EQ(*first.next, wick_desktop::SnapshotCursor(101, id_of(1)));
    auto second = page(first.next);
    ASSERT_EQ(second.snapshots.size(), 1u);
    EXPECT_EQ(second.snapshots[0].id, id_of(0));
    EXPECT_FALSE(second.next);
}

TEST_F(History, EqualTimesAcrossABorderAreNeitherSkippedNorRepeated) {
    // 120 copies, all at the same second: ordered by id descending.
    for (int i = 0; i < 120; ++i) add(id_of(i), "p", 7);
    std::vector<std::string> seen;
    std::optional<wick_desktop::SnapshotCursor> cursor;
    // 120 rows make pages of 50, 50 and 20. As all times are equal, only the id in the cursor
    // separates the pages; a cursor with time alone would repeat rows or skip the rest.
    do {
        auto current = page(cursor);
        for (const auto& s : current.snapshots) seen.push_back(s.id);
        cursor = current.next;
    } while (cursor);
    ASSERT_EQ(seen.size(), 120u);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(seen[i], id_of(119 - i));
}

TEST_F(History, EmptyProjectAndUnreadableRow) {
    auto empty = page();
    EXPECT_TRUE(empty.snapshots.empty());
    EXPECT_FALSE(empty.next);
    add("good", "p", 1);
    fixture.catalog([](auto& db) {
        // Written with plain SQL because insert_snapshot would produce complete JSON. The row
        // lacks "excluded".
        db.run("INSERT INTO snapshots(id,created_at,json) VALUES('bad',2,?1)",
               R"({"id":"bad","profile_id":"p","created_at":2,"bytes":0,"file_count":0,"path":"/a"})");
    });
    auto failed = wick_desktop::snapshot_page(*fixture.state, "p", std::nullopt);
    // One bad row fails the whole page, although "good" is readable; the history is not silently
    // shortened.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "missing field `excluded`");
}

TEST_F(History, PagesUseTheHistoryIndex) {
    std::string plan = fixture.catalog([](auto& db) {
        // Repeats the shape of the page query, because the index serves it only if the
        // json_extract expression matches the indexed one. Column 3 of the plan holds the readable
        // description.
        auto statement = db.prepare(
            "EXPLAIN QUERY PLAN SELECT json FROM snapshots WHERE json_extract(json,'$.profile_id')=?1 "
            "AND (created_at < ?2 OR (created_at = ?2 AND id < ?3)) ORDER BY created_at DESC, id DESC LIMIT 51");
        std::string out;
        while (statement.step()) out += statement.text(3) + ";";
        return out;
    });
    EXPECT_NE(plan.find("snapshots_history"), std::string::npos) << plan;
    // A temporary B-tree would mean that SQLite sorts the rows itself instead of reading them in
    // index order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

}  // namespace
