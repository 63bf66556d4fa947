#include <gtest/gtest.h>

#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/uuid.hpp"

using namespace wick_core;

namespace {
snapshot::FileRecord file(std::string path) { return {std::move(path), 1, std::string(64, '0'), 0}; }
const std::string object = "kubernetes-objects/0f8b2a3c-1d4e-4f5a-9b6c-7d8e9f0a1b2c.age";
}  // namespace

TEST(Kubernetes, ObjectPathsAreCanonicalUuids) {
    EXPECT_TRUE(kubernetes::object_path(object));
    EXPECT_TRUE(kubernetes::object_path("kubernetes-objects/" + uuid::new_v4() + ".age"));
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
    const Case cases[] = {
        {{file("00-kubernetes-config.age"), file(object)}, true},
        {{file("00-kubernetes-config.age")}, false},
        {{file("00-kubernetes-config.age"), file("00-kubernetes-config.age")}, false},
        {{file(object), file(object)}, false},
        {{file("00-kubernetes-config.age"), file(object), file("notes.txt")}, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(kubernetes::verify_manifest(c.files));
        } else {
            try {
                kubernetes::verify_manifest(c.files);
                ADD_FAILURE() << "accepted " << c.files.size() << " files";
            } catch (const Error& e) {
                EXPECT_EQ(e.full(), "Invalid Kubernetes archive contents");
            }
        }
    }
}

TEST(Uuid, NewIdentifiersAreVersionFourAndCanonical) {
    std::string id = uuid::new_v4();
    EXPECT_TRUE(uuid::is_canonical(id));
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_NE(id, uuid::new_v4());
}
