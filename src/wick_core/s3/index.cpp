/*
 * Writes the S3 index as JSON lines and checks an archived index against the file records stored
 * beside it. On the way out, a header or an entry becomes a compact JSON object and then one
 * bounded line. On the way back, `verify_index` pulls lines through a reader that also hashes
 * them, parses the header first and then ticks each entry's body off a table of archive files. The
 * index passes only if no file is left over and the digest of the lines equals the one recorded
 * for the index itself, so the input has to be read to its end before the digest is taken.
 */
#include "wick_core/s3/index.hpp"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::s3::index {

namespace {

Error invalid() { return Error(invalid_message()); }

// Every key is required and reported in key order; an entry is only ever
// an object.
constexpr auto HEADER = json::record<IndexHeader>("struct IndexHeader",
                                                  json::field("format", &IndexHeader::format),
                                                  json::field("bucket", &IndexHeader::bucket),
                                                  json::field("prefix", &IndexHeader::prefix),
                                                  json::field("region", &IndexHeader::region),
                                                  json::field("includes_versions", &IndexHeader::includes_versions))
                            .missing_at_once();

constexpr auto ENTRY = json::record<IndexEntry>("struct IndexEntry",
                                                json::field("key", &IndexEntry::key),
                                                json::field("version_id", &IndexEntry::version_id),
                                                json::field("is_latest", &IndexEntry::is_latest),
                                                json::field("last_modified", &IndexEntry::last_modified),
                                                json::field("delete_marker", &IndexEntry::delete_marker))
                           .missing_at_once()
                           .objects_only();

// The body's keys follow the entry's in the same object.
constexpr auto BODY = json::record<IndexBody>("struct IndexBody",
                                              json::field("file", &IndexBody::file),
                                              json::field("size", &IndexBody::size),
                                              json::field("etag", &IndexBody::etag),
                                              json::field("sha256", &IndexBody::sha256),
                                              json::field("headers", &IndexBody::headers),
                                              json::field("metadata", &IndexBody::metadata))
                          .objects_only();

// The size is tested before the line feed is added: 131071 bytes of JSON plus the feed make
// 131072, exactly the longest line that `LineReader` accepts.
void write_line(io::Sink& writer, const json::Ordered& record) {
    std::string text = json::compact(record);
    if (text.size() >= MAX_LINE) throw invalid();
    text.push_back('\n');
    writer.write(text);
}

// Reads one line (line feed included) through an 8 KiB buffer, taking at
// most MAX_LINE + 1 bytes, and feeds it into the digest.
class LineReader {
public:
    explicit LineReader(io::Source& source) : source_(source) {}

    // False at the end of the input. Throws the index message for a line that
    // is too long or lacks its line feed.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // The buffer is refilled only once it is used up, so bytes after a line feed stay
            // there for the next call. A read of zero bytes counts as the end of the input.
            if (start_ == end_) {
                end_ = source_.read(buffer_);
                start_ = 0;
                if (end_ == 0) break;
            }
            std::size_t i = start_;
            while (i < end_ && buffer_[i] != '\n') ++i;
            bool found = i < end_;
            // The feed belongs to the line: with `start_` at 10 and a feed at 14, five bytes are
            // taken. Without a feed the whole rest of the buffer is taken and the loop reads on.
            std::size_t take = (found ? i + 1 : end_) - start_;
            line.append(reinterpret_cast<const char*>(buffer_.data() + start_), take);
            start_ += take;
            // Tested after every chunk, so input without a line feed cannot make the string grow
            // without bound.
            if (line.size() > MAX_LINE) throw invalid();
            if (found) break;
        }
        // Only the end of the input leaves the line empty; a blank line still holds its feed and
        // goes on to the parser.
        if (line.empty()) return false;
        if (line.back() != '\n') throw invalid();
        // Hashed with its feed, so the lines together give the digest of the whole member.
        digest_.update(line);
        return true;
    }

    // Covers just the lines that `next` has returned. It stands for the whole input only after
    // `next` has returned false.
    std::string finish() { return digest_.finish_hex(); }

private:
    io::Source& source_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    Sha256 digest_;
};

json::Value parse_line(std::string_view line) {
    try {
        return json::parse(line);
    } catch (Error& error) {
        throw std::move(error.context(invalid_message()));
    }
}

// Runs a record reader and adds the index message to its error, as `parse_line` does for JSON
// errors.
template <class F>
auto read_record(F&& read) {
    try {
        return read();
    } catch (Error& error) {
        throw std::move(error.context(invalid_message()));
    }
}

IndexHeader read_header(const json::Value& value) {
    return read_record([&] { return HEADER.read(value); });
}

// The body is there only when all six keys are present and well typed.
std::optional<IndexBody> read_body(const json::Value& value) {
    try {
        return BODY.read(value);
    } catch (const Error&) {
        // Not an error yet: a missing or mistyped body key only leaves the entry without a body,
        // and `verify_index` then accepts it solely as a delete marker in an index with versions.
        return std::nullopt;
    }
}

IndexEntry read_entry(const json::Value& value) {
    return read_record([&] {
        IndexEntry entry = ENTRY.read(value);
        entry.body = read_body(value);
        return entry;
    });
}

}  // namespace

std::string invalid_message() {
    return std::string(i18n::text("Индекс S3 повреждён или не соответствует содержимому архива",
                                  "The S3 index is invalid or does not match the archive contents"));
}

void write_record(io::Sink& writer, const IndexHeader& header) { write_line(writer, HEADER.write(header)); }

void write_record(io::Sink& writer, const IndexEntry& entry) {
    json::Ordered out = ENTRY.write(entry);
    // The body's keys are merged into the entry's own object, not nested; without a body they are
    // absent altogether, which is what `read_body` looks for.
    if (entry.body) out.update(BODY.write(*entry.body));
    write_line(writer, out);
}

std::string file_name(std::string_view key, const std::optional<std::string>& version) {
    // A JSON array keeps key and version apart and a missing version distinct from any text: key
    // "a" gives ["a",null] without a version, but ["a","null"] for the version "null".
    json::Ordered pair = json::Ordered::array();
    pair.push_back(std::string(key));
    pair.push_back(version ? json::Ordered(*version) : json::Ordered(nullptr));
    return "objects/" + sha256_hex(json::compact(pair));
}

void verify_index(io::Source& reader, std::span<const snapshot::FileRecord> files) {
    // Files not yet claimed by an entry. The keys and pointers refer into `files`, which must stay
    // alive and unchanged during the check.
    std::unordered_map<std::string_view, const snapshot::FileRecord*> remaining;
    for (const auto& record : files) remaining[record.path] = &record;
    auto own = remaining.find(INDEX_FILE);
    if (own == remaining.end()) throw invalid();
    const snapshot::FileRecord* index_record = own->second;
    // The index has no entry for itself, so its record must leave the table or the leftover test
    // at the end would fail. The pointer stays valid because it points into `files`.
    remaining.erase(own);

    cancel::check();
    LineReader lines(reader);
    std::string line;
    if (!lines.next(line)) throw invalid();
    IndexHeader header = read_header(parse_line(line));
    if (header.format != 1 || header.bucket.empty() || header.region.empty() || header.prefix.size() > MAX_KEY)
        throw invalid();

    // Without versions the second half is none, so a key may occur once; with versions it may
    // recur under other version ids.
    std::set<std::pair<std::string, std::optional<std::string>>> seen;
    for (;;) {
        cancel::check();
        if (!lines.next(line)) break;
        IndexEntry entry = read_entry(parse_line(line));
        if (entry.key.empty() || entry.key.size() > MAX_KEY || !entry.key.starts_with(header.prefix)) throw invalid();
        if (entry.last_modified.empty()) throw invalid();
        // Presence is what counts here, not the value: both fields must be there in an index with
        // versions and absent in one without.
        if (entry.is_latest.has_value() != header.includes_versions) throw invalid();
        if (entry.version_id.has_value() != header.includes_versions) throw invalid();
        if (entry.version_id && (entry.version_id->empty() || entry.version_id->size() > MAX_KEY)) throw invalid();
        // Tested before the insertion: with 99999 pairs seen one more is allowed, with 100000 the
        // next entry is refused.
        if (seen.size() > MAX_ENTRIES - 1) throw invalid();
        if (!entry.body) {
            if (!(entry.delete_marker && header.includes_versions)) throw invalid();
        } else {
            const IndexBody& body = *entry.body;
            if (entry.delete_marker) throw invalid();
            auto it = remaining.find(body.file);
            if (it == remaining.end()) throw invalid();
            const snapshot::FileRecord* record = it->second;
            // Each file can be claimed once, so a second entry naming it fails the lookup above.
            remaining.erase(it);
            // The name is derived again from this entry's key and version, so an entry cannot
            // point at the body of another object.
            if (body.file != file_name(entry.key, entry.version_id)) throw invalid();
            if (record->size != body.size || record->sha256 != body.sha256) throw invalid();
            if (body.etag.empty()) throw invalid();
        }
        // Comes last because it moves the key and version away. Repeated objects have already
        // failed the file lookup, so this mainly stops repeated delete markers and a marker
        // sharing its pair with an object.
        if (!seen.emplace(std::move(entry.key), std::move(entry.version_id)).second) throw invalid();
    }
    if (!remaining.empty()) throw invalid();
    // The loop ends only at the end of the input, so the digest now covers every line.
    if (lines.finish() != index_record->sha256) throw invalid();
}

snapshot::MemberCheck member_check() {
    snapshot::MemberCheck check;
    check.source_kind = "s3";
    // The index must be found as a stored member; its reader lives until `verify_index` has
    // consumed it.
    check.verify = [](const snapshot::Manifest& manifest, const snapshot::MemberLookup& members) {
        std::optional<snapshot::Location> index = members.stored(INDEX_FILE);
        if (!index) throw Error(invalid_message());
        snapshot::FileReader reader = index->open();
        verify_index(reader, manifest.files);
    };
    return check;
}

}  // namespace wick_core::s3::index
