#include "wick_core/s3/index.hpp"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::s3::index {

namespace {

Error invalid() { return Error(invalid_message()); }

json::Ordered strings(const std::map<std::string, std::string>& values) {
    json::Ordered out = json::Ordered::object();
    for (const auto& [k, v] : values) out[k] = v;
    return out;
}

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
            if (start_ == end_) {
                end_ = source_.read(buffer_);
                start_ = 0;
                if (end_ == 0) break;
            }
            std::size_t i = start_;
            while (i < end_ && buffer_[i] != '\n') ++i;
            bool found = i < end_;
            std::size_t take = (found ? i + 1 : end_) - start_;
            line.append(reinterpret_cast<const char*>(buffer_.data() + start_), take);
            start_ += take;
            if (line.size() > MAX_LINE) throw invalid();
            if (found) break;
        }
        if (line.empty()) return false;
        if (line.back() != '\n') throw invalid();
        digest_.update(line);
        return true;
    }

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

template <class F>
auto read_record(F&& read) {
    try {
        return read();
    } catch (Error& error) {
        throw std::move(error.context(invalid_message()));
    }
}

IndexHeader read_header(const json::Value& value) {
    return read_record([&] {
        json::Object object(value, "struct IndexHeader", {"format", "bucket", "prefix", "region", "includes_versions"});
        IndexHeader header;
        header.format = object.required<std::uint32_t>("format");
        header.bucket = object.required<std::string>("bucket");
        header.prefix = object.required<std::string>("prefix");
        header.region = object.required<std::string>("region");
        header.includes_versions = object.required<bool>("includes_versions");
        return header;
    });
}

std::optional<std::map<std::string, std::string>> string_map(const json::Value* value) {
    if (!value || !value->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = value->begin(); it != value->end(); ++it) {
        if (!it.value().is_string()) return std::nullopt;
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

// The body is there only when all six keys are present and well typed.
std::optional<IndexBody> read_body(const json::Object& object) {
    const json::Value* file = object.find("file");
    const json::Value* size = object.find("size");
    const json::Value* etag = object.find("etag");
    const json::Value* sha = object.find("sha256");
    if (!file || !file->is_string() || !size || !size->is_number_unsigned() || !etag || !etag->is_string() || !sha ||
        !sha->is_string())
        return std::nullopt;
    auto headers = string_map(object.find("headers"));
    auto metadata = string_map(object.find("metadata"));
    if (!headers || !metadata) return std::nullopt;
    return IndexBody{file->get<std::string>(), size->get<std::uint64_t>(), etag->get<std::string>(),
                     sha->get<std::string>(), std::move(*headers), std::move(*metadata)};
}

IndexEntry read_entry(const json::Value& value) {
    return read_record([&] {
        json::Object object(value, "struct IndexEntry");
        IndexEntry entry;
        entry.key = object.required<std::string>("key");
        entry.version_id = object.optional<std::string>("version_id");
        entry.is_latest = object.optional<bool>("is_latest");
        entry.last_modified = object.required<std::string>("last_modified");
        entry.delete_marker = object.required<bool>("delete_marker");
        entry.body = read_body(object);
        return entry;
    });
}

}  // namespace

std::string invalid_message() {
    return std::string(i18n::text("Индекс S3 повреждён или не соответствует содержимому архива",
                                  "The S3 index is invalid or does not match the archive contents"));
}

void write_record(io::Sink& writer, const IndexHeader& header) {
    json::Ordered out = json::Ordered::object();
    out["format"] = header.format;
    out["bucket"] = header.bucket;
    out["prefix"] = header.prefix;
    out["region"] = header.region;
    out["includes_versions"] = header.includes_versions;
    write_line(writer, out);
}

void write_record(io::Sink& writer, const IndexEntry& entry) {
    json::Ordered out = json::Ordered::object();
    out["key"] = entry.key;
    out["version_id"] = entry.version_id ? json::Ordered(*entry.version_id) : json::Ordered(nullptr);
    out["is_latest"] = entry.is_latest ? json::Ordered(*entry.is_latest) : json::Ordered(nullptr);
    out["last_modified"] = entry.last_modified;
    out["delete_marker"] = entry.delete_marker;
    if (entry.body) {
        out["file"] = entry.body->file;
        out["size"] = entry.body->size;
        out["etag"] = entry.body->etag;
        out["sha256"] = entry.body->sha256;
        out["headers"] = strings(entry.body->headers);
        out["metadata"] = strings(entry.body->metadata);
    }
    write_line(writer, out);
}

std::string file_name(std::string_view key, const std::optional<std::string>& version) {
    json::Ordered pair = json::Ordered::array();
    pair.push_back(std::string(key));
    pair.push_back(version ? json::Ordered(*version) : json::Ordered(nullptr));
    return "objects/" + sha256_hex(json::compact(pair));
}

void verify_index(io::Source& reader, std::span<const snapshot::FileRecord> files) {
    std::unordered_map<std::string_view, const snapshot::FileRecord*> remaining;
    for (const auto& record : files) remaining[record.path] = &record;
    auto own = remaining.find(INDEX_FILE);
    if (own == remaining.end()) throw invalid();
    const snapshot::FileRecord* index_record = own->second;
    remaining.erase(own);

    cancel::check();
    LineReader lines(reader);
    std::string line;
    if (!lines.next(line)) throw invalid();
    IndexHeader header = read_header(parse_line(line));
    if (header.format != 1 || header.bucket.empty() || header.region.empty() || header.prefix.size() > MAX_KEY)
        throw invalid();

    std::set<std::pair<std::string, std::optional<std::string>>> seen;
    for (;;) {
        cancel::check();
        if (!lines.next(line)) break;
        IndexEntry entry = read_entry(parse_line(line));
        if (entry.key.empty() || entry.key.size() > MAX_KEY || !entry.key.starts_with(header.prefix)) throw invalid();
        if (entry.last_modified.empty()) throw invalid();
        if (entry.is_latest.has_value() != header.includes_versions) throw invalid();
        if (entry.version_id.has_value() != header.includes_versions) throw invalid();
        if (entry.version_id && (entry.version_id->empty() || entry.version_id->size() > MAX_KEY)) throw invalid();
        if (seen.size() > MAX_ENTRIES - 1) throw invalid();
        if (!entry.body) {
            if (!(entry.delete_marker && header.includes_versions)) throw invalid();
        } else {
            const IndexBody& body = *entry.body;
            if (entry.delete_marker) throw invalid();
            auto it = remaining.find(body.file);
            if (it == remaining.end()) throw invalid();
            const snapshot::FileRecord* record = it->second;
            remaining.erase(it);
            if (body.file != file_name(entry.key, entry.version_id)) throw invalid();
            if (record->size != body.size || record->sha256 != body.sha256) throw invalid();
            if (body.etag.empty()) throw invalid();
        }
        if (!seen.emplace(std::move(entry.key), std::move(entry.version_id)).second) throw invalid();
    }
    if (!remaining.empty()) throw invalid();
    if (lines.finish() != index_record->sha256) throw invalid();
}

}  // namespace wick_core::s3::index
