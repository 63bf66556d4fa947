/*
 * Maps the manifest's records to JSON and back. Three constant tables, one for each record, pair
 * keys with members; the methods only pass their object, value or text to the table of their type.
 * Text goes through `refuse_byte_order_mark` before it is parsed, while `from_json` takes a value
 * that is parsed already. The format number is read but not compared with `FORMAT` here.
 */
#include "wick_core/snapshot/manifest.hpp"

#include "wick_core/json_record.hpp"

namespace wick_core::snapshot {

namespace {

// A member of the struct without a field here is neither written nor read, so after a round trip
// it holds its default and `==` may report a difference.
constexpr auto FILE_RECORD = json::record<FileRecord>("struct FileRecord",
                                                  json::field("path", &FileRecord::path),
                                                  json::field("size", &FileRecord::size),
                                                  json::field("sha256", &FileRecord::sha256),
                                                  json::field("modified", &FileRecord::modified))
                             .missing_at_once();

// The eight keys up to `excluded` are required and reported in key order.
constexpr auto MANIFEST = json::record<Manifest>("struct Manifest",
                                             json::field("format", &Manifest::format),
                                             json::field("id", &Manifest::id),
                                             json::field("profile_id", &Manifest::profile_id),
                                             json::field("created_at", &Manifest::created_at),
                                             json::field("source_kind", &Manifest::source_kind),
                                             json::field("consistency", &Manifest::consistency),
                                             json::field("files", &Manifest::files),
                                             json::field("excluded", &Manifest::excluded),
                                             json::field("web", &Manifest::web).omit_default(),
                                             json::field("database", &Manifest::database).omit_default(),
                                             json::field("base_id", &Manifest::base_id).omit_default(),
                                             json::field("inherited", &Manifest::inherited).defaulted().omit_default())
                          .missing_at_once();

using Identity = check_archive_identity::Identity;
// A partial view of the same text: with only these three keys asked for, the identity check does
// not depend on the file list or the summaries having the shape `Manifest` wants.
constexpr auto IDENTITY = json::record<Identity>("struct Identity",
                                             json::field("format", &Identity::format),
                                             json::field("id", &Identity::id),
                                             json::field("profile_id", &Identity::profile_id))
                          .missing_at_once();

// The JSON library passes over a UTF-8 byte order mark silently; an archive's
// manifest is written without one, so a mark there is a stray leading byte
// like any other and the archive is refused.
std::string_view refuse_byte_order_mark(std::string_view text) {
    // Only a mark at the very start is refused; the same bytes inside a string value pass this
    // test.
    if (text.starts_with("\xEF\xBB\xBF")) throw Error("malformed JSON: byte order mark before the value");
    return text;
}

}  // namespace

json::Ordered FileRecord::to_json() const { return FILE_RECORD.write(*this); }

FileRecord FileRecord::from_json(const json::Value& value) { return FILE_RECORD.read(value); }

json::Ordered Manifest::to_json() const { return MANIFEST.write(*this); }

std::string Manifest::compact() const { return MANIFEST.compact(*this); }

Manifest Manifest::from_json(const json::Value& value) { return MANIFEST.read(value); }

Manifest Manifest::parse(std::string_view text) { return MANIFEST.parse(refuse_byte_order_mark(text)); }

Identity Identity::from_json(const json::Value& value) { return IDENTITY.read(value); }

// Without the same refusal here, the identity check would accept a text that `Manifest::parse`
// rejects.
Identity Identity::parse(std::string_view text) { return IDENTITY.parse(refuse_byte_order_mark(text)); }

}  // namespace wick_core::snapshot
