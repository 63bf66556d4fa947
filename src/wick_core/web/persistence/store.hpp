// The resumable crawl store of one web capture: a private folder, tied to the
// crawl's settings by its identity file and held by one crawl at a time
// through an advisory lock, with the per-request files of completed bodies,
// partial downloads and rendered pages, and the crawl checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/page_requests.hpp"
#include "wick_core/web/request_key.hpp"

namespace wick_core::web {
struct Checkpoint;
struct HttpOptions;
struct Fetched;
struct Resource;
}  // namespace wick_core::web

namespace wick_core::web::persistence {

struct Previous;

// The record of a completed response ("<hash>.json").
struct StoredBody {
    url::Url url;  // final URL after redirects
    std::uint16_t status = 0;
    std::string content_type;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool reused = false;
    std::vector<std::pair<std::string, std::string>> browser_headers;

    json::Ordered to_json() const;
    std::string compact() const;
    static StoredBody from_json(const json::Value& value);
    static StoredBody parse(std::string_view text);

    // The answer this record gives: its final URL, status, content type,
    // browser headers and size, no body in memory, the record as `stored`.
    Fetched fetched() const;

    friend bool operator==(const StoredBody& a, const StoredBody& b) {
        return a.url.href() == b.url.href() && a.status == b.status && a.content_type == b.content_type &&
               a.bytes == b.bytes && a.sha256 == b.sha256 && a.etag == b.etag &&
               a.last_modified == b.last_modified && a.reused == b.reused &&
               a.browser_headers == b.browser_headers;
    }
};

// The record of a download that a range request may resume ("<hash>.resume").
struct Partial {
    std::string url;
    std::string etag;  // strong entity tag
    std::uint64_t length = 0;
    std::uint64_t committed = 0;  // leading bytes of the part file flushed to disk
    std::string content_type;

    json::Ordered to_json() const;
    std::string compact() const;
    static Partial from_json(const json::Value& value);
    static Partial parse(std::string_view text);

    friend bool operator==(const Partial&, const Partial&) = default;
};

// A page as the rendering browser left it ("<hash>.rendered").
struct RenderedPage {
    std::string html;
    std::vector<browser::BrowserRequest> requests;
    bool settled = false;

    json::Ordered to_json() const;
    std::string compact() const;
    static RenderedPage from_json(const json::Value& value);
    static RenderedPage parse(std::string_view text);

    friend bool operator==(const RenderedPage&, const RenderedPage&) = default;
};

// Removes a file; a missing one is no error.
void remove_file(const std::filesystem::path& path);
// Replaces `path` so that a crash leaves the old or the new content: a
// ".tmp" file beside it, flushed, renamed over it, the folder flushed.
void atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Makes `target` (which must not exist) a hard link to `source`, else a copy
// written through the free-space guard; stop requests end the copy.
void link_or_copy(const std::filesystem::path& source, const std::filesystem::path& target);
// Reads an open file from its position to its end in 64 KiB blocks: the byte
// count and the lower-case hex SHA-256.
std::pair<std::uint64_t, std::string> hash_reader(int fd);

// The identity text of a store: the SHA-256 of [2, start URL, options
// without parallel_downloads, previous snapshot id, credentials version].
std::string identity(std::string_view start_url, const HttpOptions& options,
                     const std::optional<std::string>& previous_snapshot,
                     const std::optional<std::string>& auth_version);

// Names of the points between the steps of the store's multi-step operations,
// where a test may stop the process to check what a crash leaves behind.
using CrashPoint = void (*)(std::string_view point);
inline CrashPoint crash_point = nullptr;

class Store {
public:
    // Creates the private folder, takes the lock without waiting ("Another
    // operation is already running") and empties the folder (all but "lock")
    // when its identity differs.
    static Store open(const std::filesystem::path& folder, std::string_view start_url, const HttpOptions& options,
                      const std::optional<std::string>& previous_snapshot,
                      const std::optional<std::string>& auth_version);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    const std::filesystem::path& folder() const { return folder_; }
    const Previous* previous() const { return previous_.get(); }
    void set_previous(std::shared_ptr<const Previous> previous) { previous_ = std::move(previous); }

    std::filesystem::path path(const url::Url& url, const browser::RequestHeaders& headers,
                               std::string_view extension) const;

    // "crawl.json": none when missing; a text that does not decode is removed.
    std::optional<Checkpoint> checkpoint() const;
    // Flushes the files written since the last checkpoint and their folder,
    // then replaces "crawl.json" durably.
    void save_checkpoint(const Checkpoint& checkpoint) const;
    // The same with the checkpoint's compact JSON text.
    void save_checkpoint_text(std::string_view compact) const;
    // Makes the bodies, records and renderings written since the last
    // checkpoint durable; they are written without a flush of their own,
    // so that one flush serves a whole batch.
    void flush() const;

    // Installs the key's part file as its body and writes its record.
    void finish(const url::Url& url, const browser::RequestHeaders& headers, const StoredBody& record);
    // The usable partial download and the offset to resume from.
    std::optional<std::pair<Partial, std::uint64_t>> partial(const url::Url& url,
                                                             const browser::RequestHeaders& headers) const;
    void record_partial(const url::Url& url, const browser::RequestHeaders& headers,
                        const std::optional<Partial>& record) const;
    void discard_partial(const url::Url& url, const browser::RequestHeaders& headers) const;
    void adopt_partial(const RequestKey& source, const RequestKey& target, const Partial& record) const;
    void adopt_complete(const RequestKey& source, const RequestKey& target, const StoredBody& record);
    std::optional<StoredBody> complete(const url::Url& url, const browser::RequestHeaders& headers) const;
    // The record of a json file whose body has its size and SHA-256; a record
    // that does not decode or whose body fails the check is removed with its
    // body and rendering.
    std::optional<StoredBody> complete_record(const std::filesystem::path& json_path) const;
    std::optional<std::filesystem::path> matching_body(const url::Url& url, const browser::RequestHeaders& headers,
                                                       const url::Url& final_url, std::uint64_t bytes,
                                                       std::string_view sha256) const;
    std::uint64_t completed_bytes() const;
    void save_rendered(const url::Url& url, const browser::RequestHeaders& headers, const RenderedPage& page) const;
    std::optional<RenderedPage> rendered(const url::Url& url, const browser::RequestHeaders& headers) const;
    void clear_rendered() const;

    bool is_verified(const std::filesystem::path& body) const { return verified_.count(body.string()) != 0; }

    // The job that used the store last ("job"), none when no job named itself.
    std::optional<std::string> job() const;
    void set_job(std::string_view job) const;
    // Retires the finished crawl of an earlier job, so that the next crawl
    // asks the site again: the checkpoint and the renderings go, and every
    // completed body stays only as a stale one, asked for with a conditional
    // request and used again when the site answers that it is unchanged.
    // A crash in between leaves the checkpoint for the next call.
    void retire_finished() const;
    // The stale body of the key, checked like a completed one.
    std::optional<StoredBody> stale(const url::Url& url, const browser::RequestHeaders& headers) const;

private:
    Store(std::filesystem::path folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}

    // Replaces a record file as `atomic_write` does, its flush left to the group.
    void write_record(const std::filesystem::path& file, std::string_view bytes) const;
    // Whether a file of a key may exist: false only for one the listing of
    // the folder did not find and the store has not named since.
    bool may_exist(const std::filesystem::path& file) const;
    void made(const std::filesystem::path& file) const;
    // Removes a key's file unless it is known not to exist.
    void remove_key_file(const std::filesystem::path& file) const;

    std::filesystem::path folder_;
    std::shared_ptr<const Previous> previous_;
    mutable std::unordered_set<std::string> verified_;
    // The records of verified bodies by their record files' paths, as this
    // store wrote or read them, so that a record is read and decoded once.
    mutable std::unordered_map<std::string, StoredBody> records_;
    // Once `completed_bytes` has listed the folder: the kinds of file (a bit
    // per extension) each key's stem (the folder and the key hash) may have,
    // those listed and those the store made or handed out a path for since,
    // so that a fresh key's look-ups and removals cost no system call.
    mutable std::optional<std::unordered_map<std::string, unsigned>> files_;
    mutable storage::FlushGroup unflushed_;
    int lock_fd_ = -1;
};

// The stored body of `resource`: a verified body whose record has the
// resource's final URL, size and SHA-256; none when it is missing or changed.
// Fails on a URL that does not parse or a store error.
std::optional<std::filesystem::path> body_path(const Store& store, const Resource& resource);

}  // namespace wick_core::web::persistence
