/*
 * Checks what a Kubernetes archive may contain: the form of object paths, the set of files in the
 * manifest, the contents of the index, and the identifiers that object paths are built from. Most
 * refused inputs differ from an accepted one in a single respect, so a failing row points at the
 * rule concerned.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "wick_core/io.hpp"
#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;

namespace {
// Size and hash are the same in each record, so a refusal in the manifest cases can only come from
// the paths or their number.
snapshot::FileRecord file(std::string path) { return {std::move(path), 1, std::string(64, '0'), 0}; }
const std::string object_name = "kubernetes-objects/0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c.age";
}  // namespace

TEST(Kubernetes, ObjectPathsAreCanonicalUuids) {
    EXPECT_TRUE(kubernetes::object_path(object_name));
    EXPECT_TRUE(kubernetes::object_path("kubernetes-objects/" + uuid::new_v4() + ".age"));
    // Each entry departs from the accepted name in one way: letter case, braces, missing hyphens,
    // extension or folder.
    for (std::string bad : {"kubernetes-objects/0F8B2A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C.age",
                            "kubernetes-objects/{0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c}.age",
                            "kubernetes-objects/0f8b2a3c1d4e4f5a9b6c7d8e9f0a1b2c.age",
                            "kubernetes-objects/0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c.json",
                            "other/0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c.age"})
        EXPECT_FALSE(kubernetes::object_path(bad)) << bad;
}

TEST(Kubernetes, ManifestHoldsOneIndexAndOnlyObjects) {
    struct Case {
        std::vector<snapshot::FileRecord> files;
        bool valid;
    };
    // A valid manifest has one index, at least one object and nothing else. An index alone, two
    // indexes, objects without an index and a stray file are each refused.
    const Case cases[] = {
        {{file("00-kubernetes-config.age"), file(object_name)}, true},
        {{file("00-kubernetes-config.age")}, false},
        {{file("00-kubernetes-config.age"), file("00-kubernetes-config.age")}, false},
        {{file(object_name), file(object_name)}, false},
        {{file("00-kubernetes-config.age"), file(object_name), file("notes.txt")}, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(kubernetes::verify_manifest(c.files));
        } else {
            try {
                kubernetes::verify_manifest(c.files);
                // Records the failure without throwing, so the catch below does not take it for a
                // refusal.
                ADD_FAILURE() << "accepted " << c.files.size() << " files";
            } catch (const Error& e) {
                EXPECT_EQ(e.full(), "Invalid Kubernetes archive contents");
            }
        }
    }
}

TEST(Kubernetes, IndexFormatRecordCountAndObjectPathsAreChecked) {
    // The objects of an index: `count` records with distinct canonical paths.
    auto records = [](std::size_t count) {
        std::string out;
        // The counter goes into both the hash and the last group of the path: 255 ends in ff,
        // padded to 64 and 12 digits. The comma is put before each record but the first. Doubled
        // braces are how fmt prints a single one.
        for (std::size_t i = 0; i < count; ++i)
            out += fmt::format(R"({}{{"hash":"{:064x}","file":"kubernetes-objects/00000000-0000-4000-8000-{:012x}.age"}})",
                               i ? "," : "", i, i);
        return out;
    };
    // The identity is not a usable key, yet the index is accepted with it: reading an index does
    // not parse the key.
    auto index = [](std::string_view format, std::string_view objects) {
        return fmt::format(R"({{"format":"{}","identity":"AGE-SECRET-KEY-1X","objects":[{}]}})", format, objects);
    };
    const std::string v1 = "tarnwick-kubernetes-v1";
    const std::string bad_index = "Invalid Kubernetes archive index";
    const std::string bad_path = "Invalid Kubernetes object path";
    const std::string one = R"({"hash":"00","file":")" + object_name + R"("})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // The format must match exactly, even to a trailing space. The number of records may run from
    // 1 to 99,999, and both sides of each limit are tried. Path errors have a message of their
    // own.
    const Case cases[] = {
        {"one record", index(v1, one), ""},
        {"the most records", index(v1, records(99'999)), ""},
        {"another version", index("tarnwick-kubernetes-v2", one), bad_index},
        {"a trailing space", index(v1 + " ", one), bad_index},
        {"no records", index(v1, ""), bad_index},
        {"one record too many", index(v1, records(100'000)), bad_index},
        {"an upper-case path", index(v1, R"({"hash":"00","file":"kubernetes-objects/0F8B2A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C.age"})"),
         bad_path},
        {"a path outside the folder", index(v1, R"({"hash":"00","file":"../0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c.age"})"),
         bad_path},
        {"one path twice", index(v1, one + "," + one), bad_path},
    };
    for (const Case& c : cases) {
        io::MemorySource source(c.text);
        try {
            kubernetes::Index read = kubernetes::read_index(source);
            // Reached only when nothing was thrown, so a row that expects an error fails here; a
            // throw in an accepted row fails in the catch.
            EXPECT_EQ(c.error, "") << c.name;
            EXPECT_EQ(read.format, v1) << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(e.full(), c.error) << c.name;
        }
    }
}

TEST(Uuid, NewIdentifiersAreVersionFourAndCanonical) {
    std::string id = uuid::new_v4();
    EXPECT_TRUE(uuid::is_canonical(id));
    // With groups of 8-4-4-4-12, index 14 is the first digit of the third group, which holds the
    // version.
    EXPECT_EQ(id[14], '4');
    // Index 19 starts the fourth group. Its two top bits are fixed to 10, which leaves 8, 9, a or
    // b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, uuid::new_v4());
}
