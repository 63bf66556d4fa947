#include <gtest/gtest.h>

#include <functional>

#include "support/messages.hpp"
#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/s3/index.hpp"
#include "wick_core/sha256.hpp"

using namespace wick_core;
using namespace wick_core::s3::index;

namespace {

const std::string MESSAGE_EN = "The S3 index is invalid or does not match the archive contents";

IndexEntry index_entry(std::string key, std::optional<std::string> version, std::string data) {
    IndexEntry entry;
    entry.key = std::move(key);
    entry.version_id = std::move(version);
    if (entry.version_id) entry.is_latest = true;
    entry.last_modified = "2026-01-02T03:04:05Z";
    entry.body = IndexBody{file_name(entry.key, entry.version_id), data.size(), "\"etag\"", sha256_hex(data),
                           {{"content-type", "text/plain"}}, {}};
    return entry;
}

// An index with its layer's file records.
struct Layer {
    IndexHeader header{1, "bucket", "site/", "eu-west-1", false};
    std::vector<IndexEntry> entries;
    std::string extra_text;  // appended raw after the entries
    std::vector<snapshot::FileRecord> extra_files;
    // When set, the layer's object records as they were before a change.
    std::optional<std::vector<snapshot::FileRecord>> pinned;
    // When set, the digest the index's own file record holds.
    std::optional<std::string> index_sha256;

    std::vector<snapshot::FileRecord> objects() const {
        if (pinned) return *pinned;
        std::vector<snapshot::FileRecord> out;
        for (const auto& e : entries)
            if (e.body) out.push_back({e.body->file, e.body->size, e.body->sha256, 0});
        return out;
    }

    std::string text() const {
        std::string out;
        io::StringSink sink(out);
        write_record(sink, header);
        for (const auto& e : entries) write_record(sink, e);
        return out + extra_text;
    }
    std::vector<snapshot::FileRecord> files(const std::string& index_text) const {
        std::vector<snapshot::FileRecord> out{
            {"s3-index.jsonl", index_text.size(), index_sha256.value_or(sha256_hex(index_text)), 0}};
        for (const auto& record : objects()) out.push_back(record);
        out.insert(out.end(), extra_files.begin(), extra_files.end());
        return out;
    }
};

std::string verify(const Layer& layer) {
    std::string text = layer.text();
    io::MemorySource source(text);
    try {
        i18n::with_language(i18n::Language::English, [&] { verify_index(source, layer.files(text)); });
    } catch (const Error& error) {
        return i18n::with_language(i18n::Language::English, [&] { return error.full(); });
    }
    return "ok";
}

}  // namespace

TEST(S3Index, WrittenLinesAreCompactInKeyOrder) {
    std::string out;
    io::StringSink sink(out);
    write_record(sink, IndexHeader{1, "b", "", "r", true});
    IndexEntry marker;
    marker.key = "k";
    marker.version_id = "v1";
    marker.is_latest = false;
    marker.last_modified = "t";
    marker.delete_marker = true;
    write_record(sink, marker);
    write_record(sink, index_entry("a\tb", std::nullopt, "x"));
    const std::string expected_body = "{\"key\":\"a\\tb\",\"version_id\":null,\"is_latest\":null,\"last_modified\":"
                                      "\"2026-01-02T03:04:05Z\",\"delete_marker\":false,\"file\":\"" +
                                      file_name("a\tb", std::nullopt) +
                                      "\",\"size\":1,\"etag\":\"\\\"etag\\\"\",\"sha256\":\"" + sha256_hex("x") +
                                      "\",\"headers\":{\"content-type\":\"text/plain\"},\"metadata\":{}}\n";
    EXPECT_EQ(out, "{\"format\":1,\"bucket\":\"b\",\"prefix\":\"\",\"region\":\"r\",\"includes_versions\":true}\n"
                   "{\"key\":\"k\",\"version_id\":\"v1\",\"is_latest\":false,\"last_modified\":\"t\","
                   "\"delete_marker\":true}\n" +
                       expected_body);
}

TEST(S3Index, FileNamesHashTheCompactPair) {
    EXPECT_EQ(file_name("a/b", std::nullopt), "objects/" + sha256_hex(R"(["a/b",null])"));
    EXPECT_EQ(file_name("a/b", std::string("null")), "objects/" + sha256_hex(R"(["a/b","null"])"));
    EXPECT_EQ(file_name("\x01\x7f\xd0\xb6", std::nullopt), "objects/" + sha256_hex("[\"\\u0001\x7f\xd0\xb6\",null]"));
}

TEST(S3Index, VerifiesAgainstTheLayer) {
    auto plain = [] {
        Layer layer;
        layer.entries = {index_entry("site/a.txt", std::nullopt, "alpha"), index_entry("site/b.txt", std::nullopt, "beta")};
        return layer;
    };
    auto versioned = [] {
        Layer layer;
        layer.header.includes_versions = true;
        layer.entries = {index_entry("site/a.txt", "v1", "one"), index_entry("site/a.txt", "v2", "two")};
        IndexEntry marker;
        marker.key = "site/a.txt";
        marker.version_id = "v3";
        marker.is_latest = false;
        marker.last_modified = "t";
        marker.delete_marker = true;
        layer.entries.push_back(marker);
        return layer;
    };
    struct Case {
        const char* name;
        std::function<void(Layer&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"plain index", [](Layer&) {}, true},
        {"header only", [](Layer& l) { l.entries.clear(); }, true},
        {"empty prefix", [](Layer& l) { l.header.prefix = ""; }, true},
        {"unlisted file", [](Layer& l) { l.extra_files.push_back({"objects/x", 1, std::string(64, '0'), 0}); }, false},
        {"index bytes differ from its record", [](Layer& l) { l.index_sha256 = sha256_hex(l.text() + " "); }, false},
        {"last line without line feed", [](Layer& l) { l.extra_text = R"({"key":"site/c"})"; }, false},
        {"format 2", [](Layer& l) { l.header.format = 2; }, false},
        {"empty bucket", [](Layer& l) { l.header.bucket = ""; }, false},
        {"empty region", [](Layer& l) { l.header.region = ""; }, false},
        {"key outside the prefix", [](Layer& l) { l.entries[0] = index_entry("other/a", std::nullopt, "alpha"); }, false},
        {"key of 1025 bytes",
         [](Layer& l) { l.entries[0] = index_entry("site/" + std::string(1020, 'k'), std::nullopt, "a"); }, false},
        {"version in an index without versions", [](Layer& l) { l.entries[0].version_id = "v"; }, false},
        {"upper-case digest", [](Layer& l) {
             l.pinned = l.objects();
             for (auto& c : l.entries[0].body->sha256) c = static_cast<char>(std::toupper(c));
         }, false},
        {"two entries naming one file", [](Layer& l) { l.entries.push_back(l.entries[0]); }, false},
        {"body-less entry without versions", [](Layer& l) { l.entries[0].body.reset(); }, false},
        {"empty etag", [](Layer& l) { l.entries[0].body->etag = ""; }, false},
        {"wrong file name", [](Layer& l) {
             auto& body = *l.entries[1].body;
             body.file = l.entries[0].body->file;
             l.entries[0].body->file = "objects/elsewhere";
         }, false},
    };
    for (const auto& c : cases) {
        Layer layer = plain();
        c.change(layer);
        EXPECT_EQ(verify(layer) == "ok", c.valid) << c.name << ": " << verify(layer);
    }
    const Case versioned_cases[] = {
        {"versions and a delete marker", [](Layer&) {}, true},
        {"missing is_latest", [](Layer& l) { l.entries[0].is_latest.reset(); }, false},
        {"delete marker with a body", [](Layer& l) { l.entries[0].delete_marker = true; }, false},
        {"same key and version twice", [](Layer& l) {
             IndexEntry again = l.entries[2];
             l.entries.push_back(again);
         }, false},
    };
    for (const auto& c : versioned_cases) {
        Layer layer = versioned();
        c.change(layer);
        EXPECT_EQ(verify(layer) == "ok", c.valid) << c.name << ": " << verify(layer);
    }
}

TEST(S3Index, ErrorsCarryTheIndexMessage) {
    Layer layer;
    layer.extra_text = "{\"key\":\"site/a\",\"key\":\"site/b\"}\n";
    EXPECT_EQ(verify(layer), MESSAGE_EN + ": duplicate field `key`");
    Layer no_index;
    std::string text = no_index.text();
    io::MemorySource source(text);
    EXPECT_THROW(verify_index(source, {}), Error);
    // A stop request ends the verification with the stop error.
    cancel::Cancellation job;
    auto scope = job.enter();
    job.request();
    io::MemorySource again(text);
    try {
        verify_index(again, no_index.files(text));
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(cancel::is_cancelled(e));
    }
}

TEST(S3Index, LineLengthLimits) {
    // Reader: a line of 131072 bytes with its line feed passes, one byte more
    // fails, although its JSON is just as valid.
    IndexEntry padded = index_entry("site/pad", std::nullopt, "p");
    std::string probe;
    io::StringSink probe_sink(probe);
    write_record(probe_sink, padded);
    Layer layer;
    layer.extra_text = probe.substr(0, probe.size() - 2) + ",\"pad\":\"" +
                       std::string(MAX_LINE - probe.size() - 9, 'p') + "\"}\n";
    layer.extra_files.push_back({padded.body->file, padded.body->size, padded.body->sha256, 0});
    ASSERT_EQ(layer.extra_text.size(), MAX_LINE);
    EXPECT_EQ(verify(layer), "ok");
    layer.extra_text.insert(1, " ");
    EXPECT_EQ(verify(layer), MESSAGE_EN);

    // Writer: the longest record it writes makes a line of 131072 bytes, which
    // the reader takes; a JSON text one byte longer is refused unwritten.
    IndexEntry big = index_entry("site/a", std::nullopt, "a");
    std::string empty_metadata;
    io::StringSink empty_sink(empty_metadata);
    write_record(empty_sink, big);
    const std::size_t fill = MAX_LINE - (empty_metadata.size() + std::string(R"("m":"")").size());
    big.body->metadata["m"] = std::string(fill, 'm');
    Layer longest;
    longest.entries = {big};
    const std::string text = longest.text();
    EXPECT_EQ(text.size() - text.find('\n') - 1, MAX_LINE);
    EXPECT_EQ(verify(longest), "ok");
    big.body->metadata["m"].push_back('m');
    std::string line;
    io::StringSink sink(line);
    EXPECT_EQ(tarnwick_test::error_in_english([&] { write_record(sink, big); }), MESSAGE_EN);
    EXPECT_TRUE(line.empty());
}

TEST(S3Index, HoldsAtMostOneHundredThousandEntries) {
    // Delete markers need no object files, so the count alone decides.
    Layer layer;
    layer.header.includes_versions = true;
    for (std::size_t i = 0; i <= MAX_ENTRIES; ++i) {
        IndexEntry marker;
        marker.key = "site/k";
        marker.version_id = "v" + std::to_string(i);
        marker.is_latest = false;
        marker.last_modified = "t";
        marker.delete_marker = true;
        layer.entries.push_back(std::move(marker));
    }
    EXPECT_EQ(verify(layer), MESSAGE_EN);
    layer.entries.pop_back();
    EXPECT_EQ(verify(layer), "ok");
}
