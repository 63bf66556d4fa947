/*
 * Keeps the downloads of one crawl in a locked folder, so that an interrupted crawl can resume.
 * The files of a request share one key hash: an unfinished body is a "part" with a "resume"
 * record, finish turns it into "body" plus "json", and retire_finished renames that record to
 * "stale". A record left by an earlier run is checked against its body's size and SHA-256 before
 * it is returned. The tables records_, verified_ and files_ spare repeated reads of the folder.
 * Finished bodies, their records and rendered pages wait unflushed until a checkpoint is saved or
 * flush is called.
 */
#include "wick_core/web/persistence/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/url_rules.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/report.hpp"

// --- Records and file routines ------------------------------------------------------

namespace wick_core::web::persistence {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 65536;

json::Ordered optional_text(const std::optional<std::string>& value) {
    return value ? json::Ordered(*value) : json::Ordered(nullptr);
}

void at(std::string_view point) {
    if (crash_point) crash_point(point);
}

// Reads a whole file; none when it does not exist.
std::optional<std::string> read_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error(errno, path.string());
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw os_error(saved, path.string());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

template <class T>
std::optional<T> decode(const std::string& text) {
    try {
        return T::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string random_name() { return ".tmp" + storage::random_suffix(); }

// Tells key files from the folder's other entries by 64 hexadecimal digits, the length of a
// SHA-256 sum in text. "crawl.json" has a five-letter stem, so completed_bytes and retire_finished
// pass over it.
bool is_hex_stem(std::string_view stem) {
    if (stem.size() != 64) return false;
    for (char c : stem)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Removes one folder entry without following a symbolic link: a link, even
// one that points at a folder, is unlinked; a real folder is emptied first.
void remove_entry(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw os_error(errno, path.string());
    }
    if (S_ISDIR(info.st_mode)) {
        std::error_code code;
        fs::remove_all(path, code);  // never follows links inside the tree
        if (code) throw os_error(code.value(), path.string());
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path.string());
}

Error busy(int error_number) {
    return os_error(error_number)
        .context(std::string(i18n::text("Другая операция уже выполняется", "Another operation is already running")));
}

constexpr auto STORED_BODY = json::record<StoredBody>(
    "struct StoredBody", json::field("url", &StoredBody::url).with(url_from_json, url_to_json),
    json::field("status", &StoredBody::status), json::field("content_type", &StoredBody::content_type),
    json::field("bytes", &StoredBody::bytes), json::field("sha256", &StoredBody::sha256),
    json::field("etag", &StoredBody::etag), json::field("last_modified", &StoredBody::last_modified),
    json::field("reused", &StoredBody::reused), json::field("browser_headers", &StoredBody::browser_headers).defaulted());

constexpr auto PARTIAL = json::record<Partial>(
    "struct Partial", json::field("url", &Partial::url), json::field("etag", &Partial::etag),
    json::field("length", &Partial::length), json::field("committed", &Partial::committed),
    json::field("content_type", &Partial::content_type));

constexpr auto RENDERED_PAGE = json::record<RenderedPage>(
    "struct RenderedPage", json::field("html", &RenderedPage::html), json::field("requests", &RenderedPage::requests),
    json::field("settled", &RenderedPage::settled));

}  // namespace

json::Ordered StoredBody::to_json() const { return STORED_BODY.write(*this); }
std::string StoredBody::compact() const { return STORED_BODY.compact(*this); }
StoredBody StoredBody::from_json(const json::Value& value) { return STORED_BODY.read(value); }
StoredBody StoredBody::parse(std::string_view text) { return STORED_BODY.parse(text); }

json::Ordered Partial::to_json() const { return PARTIAL.write(*this); }
std::string Partial::compact() const { return PARTIAL.compact(*this); }
Partial Partial::from_json(const json::Value& value) { return PARTIAL.read(value); }
Partial Partial::parse(std::string_view text) { return PARTIAL.parse(text); }

json::Ordered RenderedPage::to_json() const { return RENDERED_PAGE.write(*this); }
std::string RenderedPage::compact() const { return RENDERED_PAGE.compact(*this); }
RenderedPage RenderedPage::from_json(const json::Value& value) { return RENDERED_PAGE.read(value); }
RenderedPage RenderedPage::parse(std::string_view text) { return RENDERED_PAGE.parse(text); }

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno, path.string());
}

namespace {

// Calls `visit` with each entry of `folder`; a folder or entry that cannot be
// read fails the walk.
template <typename Visit>
void each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code code;
    fs::directory_iterator it(folder, code);
    if (code) throw os_error(code.value(), folder.string());
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code) throw os_error(code.value(), folder.string());
        visit(it->path());
    }
    // A failed increment leaves the iterator at the end, so the loop stops without reaching its
    // own test, and this one reports the failure.
    if (code) throw os_error(code.value(), folder.string());
}

// The steps of `atomic_write`; without `flush` the new file and its name are
// left to a later flush of the folder's files.
void replace_file(const fs::path& path, std::string_view bytes, bool flush) {
    fs::path parent = path.parent_path();
    if (parent.empty()) throw Error("Missing checkpoint directory");
    fs::path temporary;
    int fd = -1;
    // A taken name is tried again with a new suffix, while another error, or the 65537th
    // collision, ends the attempt. The temporary file lies in the target's folder because rename
    // cannot cross file systems.
    for (int attempt = 0;; ++attempt) {
        temporary = parent / random_name();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST || attempt == 1 << 16) throw os_error(errno, temporary.string());
    }
    auto fail = [&](Error error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw error;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as EIO instead of being repeated
        // forever.
        if (n <= 0) fail(os_error(n < 0 ? errno : EIO, fmt::format("failed to write {}", temporary.string())));
        done += static_cast<std::size_t>(n);
    }
    at("atomic_write:written");
    // The contents must be on disk before the rename, or a power cut could leave the final name on
    // an incomplete file.
    if (flush && platform::full_sync(fd) != 0) fail(os_error(errno, temporary.string()));
    ::close(fd);
    at("atomic_write:flushed");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        throw os_error(saved, path.string());
    }
    // The rename changes the folder, not the file, so it needs a flush of its own to outlive a
    // power cut.
    if (flush) storage::sync_dir(parent);
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view bytes) { replace_file(path, bytes, true); }

// Shares the bytes through a hard link where possible and copies them when linking fails, for
// example across file systems. An existing target makes both ways fail, since link and O_EXCL
// refuse it, so callers must clear the name first.
void link_or_copy(const fs::path& source, const fs::path& target) {
    if (::link(source.c_str(), target.c_str()) == 0) return;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw os_error(errno, source.string());
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        int saved = errno;
        ::close(in);
        throw os_error(saved, target.string());
    }
    fs::path parent = target.parent_path();
    if (parent.empty()) {
        ::close(in);
        ::close(out);
        throw Error("Missing body directory");
    }
    try {
        storage::GuardedFile file(out, parent);
        std::vector<char> block(kBlock);
        for (;;) {
            cancel::check();
            ssize_t n = ::read(in, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw os_error(errno, source.string());
            if (n == 0) break;
            file.write_all(block.data(), static_cast<std::size_t>(n));
        }
        file.sync_all();
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

// Hashes from the descriptor's current position to the end and returns the byte count with the sum
// in hexadecimal. The descriptor stays open, and the caller must close it even when a read fails
// or the work is cancelled.
std::pair<std::uint64_t, std::string> hash_reader(int fd) {
    Sha256 digest;
    // One block for each thread: a body's check then costs no clearing and
    // no fresh pages of its own.
    thread_local std::vector<char> block(kBlock);
    std::uint64_t total = 0;
    for (;;) {
        cancel::check();
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) return {total, digest.finish_hex()};
        digest.update(block.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
}

std::string identity(std::string_view start_url, const HttpOptions& options,
                     const std::optional<std::string>& previous_snapshot,
                     const std::optional<std::string>& auth_version) {
    HttpOptions hashed = options;
    // One fixed value stands for every setting: runs with 2 and with 8 parallel downloads get the
    // same identity, so changing the number does not throw away the store.
    hashed.parallel_downloads = 4;
    json::Ordered array = json::Ordered::array();
    array.push_back(2);
    array.push_back(std::string(start_url));
    array.push_back(hashed.to_json());
    array.push_back(optional_text(previous_snapshot));
    array.push_back(optional_text(auth_version));
    return sha256_hex(json::compact(array));
}

// --- Store: folder, identity and lock -----------------------------------------------

Store Store::open(const fs::path& folder, std::string_view start_url, const HttpOptions& options,
                  const std::optional<std::string>& previous_snapshot,
                  const std::optional<std::string>& auth_version) {
    std::string text = identity(start_url, options, previous_snapshot, auth_version);
    storage::private_dir(folder);
    fs::path lock_path = folder / "lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno, lock_path.string());
    // The lock belongs to this open descriptor and lasts until the Store closes it or the process
    // ends. LOCK_NB makes a second opener fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        ::close(fd);
        throw busy(saved);
    }
    Store store(folder, fd);  // closes the lock file on every failure below

    std::optional<std::string> current;
    try {
        current = read_text(folder / "identity");
    } catch (const Error&) {
        current.reset();  // unreadable counts as different
    }
    if (current && *current == text) return store;

    // Files of a different crawl must not be mistaken for this one's. The lock file stays: with
    // its name removed, another process could create and lock a new one while this lock is still
    // held. The identity is written last, so a folder that carries the new one has been emptied.
    each_entry(folder, [](const fs::path& entry) {
        if (entry.filename() != "lock") remove_entry(entry);
    });
    atomic_write(folder / "identity", text);
    return store;
}

// The source is left with descriptor -1, so its destructor does not close the file and release the
// lock that the new object now holds.
Store::Store(Store&& other) noexcept
    : folder_(std::move(other.folder_)),
      previous_(std::move(other.previous_)),
      verified_(std::move(other.verified_)),
      records_(std::move(other.records_)),
      files_(std::move(other.files_)),
      unflushed_(std::move(other.unflushed_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        folder_ = std::move(other.folder_);
        previous_ = std::move(other.previous_);
        verified_ = std::move(other.verified_);
        records_ = std::move(other.records_);
        files_ = std::move(other.files_);
        unflushed_ = std::move(other.unflushed_);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

Store::~Store() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Names a file for writing and enters it in files_. Methods that merely look use files_of instead,
// since a needless entry makes may_exist say true for a missing file and costs a vain system call.
fs::path Store::path(const url::Url& url, const browser::RequestHeaders& headers, std::string_view extension) const {
    // Whoever asks for the path may make the file.
    fs::path file = folder_ / (key_hash(url, headers) + "." + std::string(extension));
    made(file);
    return file;
}

namespace {

// The bit of a key file's kind, 0 for a kind the store does not keep track of.
unsigned kind_bit(std::string_view extension) {
    // The position gives the bit: "json" is 1, "body" 2, "part" 4, "resume" 8, "stale" 16 and
    // "rendered" 32, so one number records which files a key has.
    static constexpr std::string_view kinds[] = {"json", "body", "part", "resume", "stale", "rendered"};
    for (unsigned i = 0; i < std::size(kinds); ++i)
        if (extension == kinds[i]) return 1u << i;
    return 0;
}

// A key file's stem (its path without the extension) and its kind's bit.
std::pair<std::string_view, unsigned> key_file(const fs::path& file) {
    std::string_view text(file.native());
    const auto dot = text.rfind('.');
    // A dot in a folder name starts no extension: for "/a.b/lock" the slash after the dot makes
    // the whole path the stem, with no kind.
    if (dot == std::string_view::npos || text.find('/', dot) != std::string_view::npos) return {text, 0};
    return {text.substr(0, dot), kind_bit(text.substr(dot + 1))};
}

}  // namespace

// False lets a system call be skipped, while true means that the disk must be asked. The answer is
// true before completed_bytes has listed the folder and for kinds without a bit. A bit may outlive
// its file, since removals do not clear it, but a file made without its bit would be overlooked.
bool Store::may_exist(const fs::path& file) const {
    if (!files_) return true;
    auto [stem, bit] = key_file(file);
    if (!bit) return true;
    auto found = files_->find(std::string(stem));
    return found != files_->end() && (found->second & bit);
}

void Store::made(const fs::path& file) const {
    if (!files_) return;
    auto [stem, bit] = key_file(file);
    (*files_)[std::string(stem)] |= bit ? bit : ~0u;
}

void Store::remove_key_file(const fs::path& file) const {
    if (may_exist(file)) remove_file(file);
}

namespace {

// The paths of one key's files, its hash computed once.
struct KeyFiles {
    std::string stem;  // the folder and the key hash
    fs::path operator()(std::string_view extension) const {
        std::string name = stem;
        name += '.';
        name += extension;
        return fs::path(std::move(name));
    }
};

KeyFiles files_of(const fs::path& folder, const url::Url& url, const browser::RequestHeaders& headers) {
    return KeyFiles{(folder / key_hash(url, headers)).string()};
}

}  // namespace

std::optional<Checkpoint> Store::checkpoint() const {
    fs::path file = folder_ / "crawl.json";
    auto text = read_text(file);
    if (!text) return std::nullopt;
    try {
        return Checkpoint::parse(*text);
    } catch (const Error&) {
    } catch (const std::exception&) {
    }
    // A checkpoint that cannot be parsed is deleted, and the caller sees the same result as when
    // none was saved.
    remove_file(file);
    return std::nullopt;
}

void Store::save_checkpoint(const Checkpoint& checkpoint) const { save_checkpoint_text(checkpoint.compact()); }

void Store::save_checkpoint_text(std::string_view compact) const {
    // Everything the checkpoint names is durable before the checkpoint is.
    flush();
    atomic_write(folder_ / "crawl.json", compact);
}

void Store::flush() const { unflushed_.flush(); }

// Replaces a key file by rename and leaves it in unflushed_, which spares a disk flush for each
// finished page. Until the next flush a power cut may lose the file, so save_checkpoint_text
// flushes before it writes a checkpoint that can name it.
void Store::write_record(const fs::path& file, std::string_view bytes) const {
    made(file);
    replace_file(file, bytes, false);
    unflushed_.add(file);
}

// --- Store: per-request files -------------------------------------------------------

void Store::finish(const url::Url& url, const browser::RequestHeaders& headers, const StoredBody& record) {
    // Turns the key's complete part file into its body. If the process stops midway, an old record
    // is left without a body or beside the new one, and complete_record drops it unless size and
    // sum still agree. The new record is written once the body has its name.
    const KeyFiles file = files_of(folder_, url, headers);
    fs::path body = file("body");
    const fs::path json = file("json");
    // The cached entries go first: should a later step throw, complete_record must look at the
    // disk and not answer from memory.
    records_.erase(json.string());
    records_.erase(file("stale").string());
    verified_.erase(body.string());
    remove_key_file(file("rendered"));
    remove_key_file(body);
    at("finish:removed");
    fs::path part = file("part");
    made(body);
    if (::rename(part.c_str(), body.c_str()) != 0) throw os_error(errno, part.string());
    unflushed_.add(body);
    at("finish:renamed");
    write_record(json, record.compact());
    at("finish:recorded");
    remove_key_file(file("resume"));
    remove_key_file(file("stale"));
    // The body counts as verified without being read here, so the record passed in must carry the
    // size and sum of the bytes in the part file.
    verified_.insert(body.string());
    records_.insert_or_assign(json.string(), record);
}

std::optional<std::pair<Partial, std::uint64_t>> Store::partial(const url::Url& url,
                                                                const browser::RequestHeaders& headers) const {
    const KeyFiles file = files_of(folder_, url, headers);
    if (!may_exist(file("resume"))) return std::nullopt;
    auto text = read_text(file("resume"));
    if (!text) return std::nullopt;
    Partial record = Partial::parse(*text);
    fs::path part = file("part");
    struct stat info {};
    if (::lstat(part.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw os_error(errno, part.string());
    }
    // At least one byte must be committed and at least one still missing. With length 1000 and
    // committed 400, a part file of 512 bytes resumes at offset 400, before its 112 surplus bytes,
    // while a part file of 300 bytes gives none.
    if (record.committed == 0 || record.committed >= record.length || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) < record.committed)
        return std::nullopt;
    std::uint64_t offset = record.committed;
    return std::make_pair(std::move(record), offset);
}

void Store::record_partial(const url::Url& url, const browser::RequestHeaders& headers,
                           const std::optional<Partial>& record) const {
    fs::path resume = path(url, headers, "resume");
    // Unlike the "json" and "rendered" files, this record is flushed at once and does not wait for
    // a checkpoint. An unset record removes the file.
    if (record)
        atomic_write(resume, record->compact());
    else
        remove_key_file(resume);
}

void Store::discard_partial(const url::Url& url, const browser::RequestHeaders& headers) const {
    const KeyFiles file = files_of(folder_, url, headers);
    // The record goes first, because partial ignores a part file that has none if the process
    // stops between the two steps.
    remove_key_file(file("resume"));
    remove_key_file(file("part"));
}

// Moves an unfinished download to another key. The two keys must differ, since the first step
// deletes the target's part file. Between the move and the new record neither key has both files,
// so after a stop there partial returns none for both and the download starts over.
void Store::adopt_partial(const RequestKey& source, const RequestKey& target, const Partial& record) const {
    discard_partial(target.url, target.headers);
    fs::path from = path(source.url, source.headers, "part");
    fs::path to = path(target.url, target.headers, "part");
    if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno, from.string());
    at("adopt_partial:moved");
    record_partial(target.url, target.headers, record);
    at("adopt_partial:recorded");
    remove_file(path(source.url, source.headers, "resume"));
}

// The target becomes complete before the source is taken apart, so a stop in between leaves two
// complete keys instead of none. Discarding the target's partial download must come first, as
// link_or_copy refuses an existing part file.
void Store::adopt_complete(const RequestKey& source, const RequestKey& target, const StoredBody& record) {
    discard_partial(target.url, target.headers);
    fs::path source_body = path(source.url, source.headers, "body");
    link_or_copy(source_body, path(target.url, target.headers, "part"));
    at("adopt_complete:linked");
    finish(target.url, target.headers, record);
    at("adopt_complete:finished");
    const fs::path source_json = path(source.url, source.headers, "json");
    records_.erase(source_json.string());
    remove_file(source_json);
    at("adopt_complete:unrecorded");
    remove_file(source_body);
    verified_.erase(source_body.string());
}

std::optional<StoredBody> Store::complete(const url::Url& url, const browser::RequestHeaders& headers) const {
    return complete_record(files_of(folder_, url, headers)("json"));
}

// Serves both "json" and "stale" paths, which share the body of the same stem. It returns a record
// whose body was already checked, or checks it now. A missing or differing body deletes the
// record, the body and the rendered page and gives none. A system error other than a missing file
// is thrown before anything is deleted.
std::optional<StoredBody> Store::complete_record(const fs::path& json_path) const {
    if (auto cached = records_.find(json_path.string()); cached != records_.end()) return cached->second;
    if (!may_exist(json_path)) return std::nullopt;
    auto text = read_text(json_path);
    if (!text) return std::nullopt;
    auto record = decode<StoredBody>(*text);
    if (!record) {
        remove_file(json_path);
        return std::nullopt;
    }
    fs::path body = json_path;
    body.replace_extension("body");
    // A body already checked is not hashed again. This matters after retire_finished, which
    // renames the record but leaves the body alone.
    if (verified_.count(body.string())) {
        records_.emplace(json_path.string(), *record);
        return record;
    }

    int fd = ::open(body.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            int saved = errno;
            ::close(fd);
            throw os_error(saved, body.string());
        }
        if (static_cast<std::uint64_t>(info.st_size) == record->bytes) {
            std::pair<std::uint64_t, std::string> hashed;
            try {
                hashed = hash_reader(fd);
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (hashed.first == record->bytes && hashed.second == record->sha256) {
                ::close(fd);
                verified_.insert(body.string());
                records_.emplace(json_path.string(), *record);
                return record;
            }
        }
        ::close(fd);
    } else if (errno != ENOENT) {
        throw os_error(errno, body.string());
    }
    // The record goes first, so that no crash leaves it promising a body.
    remove_file(json_path);
    remove_file(body);
    fs::path rendered = json_path;
    rendered.replace_extension("rendered");
    remove_file(rendered);
    return std::nullopt;
}

std::optional<fs::path> Store::matching_body(const url::Url& url, const browser::RequestHeaders& headers,
                                             const url::Url& final_url, std::uint64_t bytes,
                                             std::string_view sha256) const {
    // A redirected page may be stored under its final URL or under the requested one, so both keys
    // are tried, the final one first. For either key the record must name final_url and have the
    // same size and sum, or the body belongs to another answer.
    auto matches = [&](const url::Url& key_url) -> std::optional<fs::path> {
        const KeyFiles file = files_of(folder_, key_url, headers);
        auto record = complete_record(file("json"));
        if (record && record->url.href() == final_url.href() && record->bytes == bytes && record->sha256 == sha256)
            return file("body");
        return std::nullopt;
    };
    if (auto found = matches(final_url)) return found;
    return matches(url);
}

// Sums the sizes of the complete bodies, checking those not yet verified, and builds the index
// that may_exist uses. A file is listed before its record is checked, so the index may name one
// that has just been deleted, which costs no more than a failed open later.
std::uint64_t Store::completed_bytes() const {
    std::error_code code;
    fs::directory_iterator it(folder_, code);
    if (code) throw os_error(code.value(), folder_.string());
    std::uint64_t total = 0;
    std::unordered_map<std::string, unsigned> listed;
    for (; it != fs::directory_iterator(); it.increment(code)) {
        if (code) throw os_error(code.value(), folder_.string());
        cancel::check();
        const fs::path& entry = it->path();
        if (!is_hex_stem(entry.stem().string())) continue;
        auto [stem, bit] = key_file(entry);
        listed[std::string(stem)] |= bit ? bit : ~0u;
        if (entry.extension() != ".json") continue;
        auto record = complete_record(entry);
        if (!record) continue;
        // The comparison comes before the addition, because an unsigned sum would wrap round to a
        // small number and hide the overflow.
        if (total > UINT64_MAX - record->bytes)
            throw Error(std::string(
                i18n::text("Достигнут общий лимит загрузки", "The crawl reached the total download limit")));
        total += record->bytes;
    }
    if (code) throw os_error(code.value(), folder_.string());
    // Files made from here on are named through the store first.
    files_ = std::move(listed);
    return total;
}

void Store::save_rendered(const url::Url& url, const browser::RequestHeaders& headers,
                          const RenderedPage& page) const {
    write_record(path(url, headers, "rendered"), page.compact());
}

std::optional<RenderedPage> Store::rendered(const url::Url& url, const browser::RequestHeaders& headers) const {
    fs::path file = files_of(folder_, url, headers)("rendered");
    if (!may_exist(file)) return std::nullopt;
    auto text = read_text(file);
    if (!text) return std::nullopt;
    auto page = decode<RenderedPage>(*text);
    if (!page) remove_file(file);
    return page;
}

void Store::clear_rendered() const {
    each_entry(folder_, [](const fs::path& entry) {
        if (entry.extension() == ".rendered") remove_file(entry);
    });
}

std::optional<std::string> Store::job() const { return read_text(folder_ / "job"); }

void Store::set_job(std::string_view job) const { atomic_write(folder_ / "job", job); }

// Prepares the folder for another crawl while its bodies stay available through stale. The index
// files_ is dropped because the renames below bypass it, and may_exist then answers true until the
// next completed_bytes. The set verified_ stays, as no body changes.
void Store::retire_finished() const {
    records_.clear();  // every record below becomes a stale one
    files_.reset();
    each_entry(folder_, [](const fs::path& entry) {
        if (entry.extension() == ".rendered") {
            remove_file(entry);
        } else if (entry.extension() == ".json" && is_hex_stem(entry.stem().string())) {
            fs::path stale = entry;
            stale.replace_extension("stale");
            if (::rename(entry.c_str(), stale.c_str()) != 0) throw os_error(errno, entry.string());
        }
    });
    // The renames are made durable before the checkpoint goes. In the other order a power cut
    // could leave records still marked as finished with no checkpoint beside them.
    storage::sync_dir(folder_);
    remove_file(folder_ / "crawl.json");
}

std::optional<StoredBody> Store::stale(const url::Url& url, const browser::RequestHeaders& headers) const {
    return complete_record(files_of(folder_, url, headers)("stale"));
}

// The report's URLs go through validate_url to become the url::Url values from which matching_body
// makes its keys.
std::optional<fs::path> body_path(const Store& store, const Resource& resource) {
    url::Url requested = validate_url(resource.url);
    url::Url final = validate_url(resource.final_url);
    return store.matching_body(requested, resource.request_headers, final, resource.bytes, resource.sha256);
}

}  // namespace wick_core::web::persistence
