/*
 * Chooses a source kind when connecting, then answers each request by the alternative held in the
 * variant. A listing comes first, and its items are handed back later for reading, change checks
 * and digest lookups. Files on this machine (local folders, web and S3 captures, dumps) go through
 * shared folder helpers, while SFTP and FTP requests go to their remote object. A bundle routes by
 * the first path component: "site" is stripped before the inner source sees an item and put back
 * on its listing, and "database" leads to the dump folder.
 */
#include "wick_core/live/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "wick_core/cancel.hpp"
#include "wick_core/ftp/connection.hpp"
#include "wick_core/ftp/lanes.hpp"
#include "wick_core/ftp/remote.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/capture.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/s3/capture.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/sftp/lanes.hpp"
#include "wick_core/sftp/sftp.hpp"
#include "wick_core/transfer.hpp"
#include "wick_core/web/download/fetcher.hpp"

namespace wick_core::source {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_FILES = "No regular files found; empty snapshots are not published";

// A read-only file as a byte source; owns the descriptor.
class FileReader final : public io::Source {
public:
    // Takes over an open descriptor; the caller must not close it as well.
    explicit FileReader(int fd) : fd_(fd) {}
    ~FileReader() override { ::close(fd_); }
    std::size_t read(io::MutableBytes buffer) override {
        // A signal can interrupt the call before any byte arrives, so EINTR repeats it. Short
        // reads are returned as they come, and zero means the end of the file.
        for (;;) {
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw os_error(errno);
        }
    }

private:
    int fd_;
};

std::unique_ptr<io::Source> open_read_only(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    return std::make_unique<FileReader>(fd);
}

// The first component of a "/"-separated path, and the rest.
std::pair<std::string_view, std::string_view> split_first(std::string_view path) {
    // "site/img/a.png" gives "site" and "img/a.png"; a path without a slash gives itself and an
    // empty rest. Both views point into the argument, which must outlive them.
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return {path, {}};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

Item strip_first(const Item& item) {
    // Size and modification time are kept, so the inner source can still compare the item with
    // what it listed itself.
    Item out = item;
    out.path = std::string(split_first(item.path).second);
    return out;
}

std::uint64_t seconds_since_epoch(const struct stat& st) {
    // A negative time would wrap to a huge unsigned value. The fraction of a second is dropped, so
    // times compare in whole seconds.
    if (st.st_mtim.tv_sec < 0) throw Error("Modification time before 1970");
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Describes a symbolic link itself, not its target; the regular-file checks of the callers rely on
// this to refuse links.
struct stat lstat_or_throw(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw os_error(errno);
    return st;
}

// Compares only size and whole-second modification time, not content. False means the file was
// modified; a vanished file or one that became another type throws instead.
bool local_unchanged(const fs::path& folder, const Item& item) {
    struct stat st = lstat_or_throw(folder / item.path);
    if (!S_ISREG(st.st_mode)) throw Error("Source type changed");
    return static_cast<std::uint64_t>(st.st_size) == item.size && seconds_since_epoch(st) == item.modified;
}

// Whether `inner` is `outer` or lies below it, comparing whole components.
bool inside(const fs::path& outer, const fs::path& inner) {
    // The outer path must be used up before the first difference: "/a/b" holds "/a/b/c" but not
    // "/a/bc". The comparison is purely textual, so callers pass canonical paths.
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

// The folder holding the files of a source that lies on this machine: a
// local folder or a finished web or S3 capture; none for the others.
const fs::path* local_folder(const Source::Variant& value) {
    // The pointer refers into the variant and lasts only while that alternative stays in place.
    if (auto* local = std::get_if<Source::Local>(&value)) return &local->folder;
    if (auto* http = std::get_if<Source::Http>(&value)) return &http->capture->dir.path();
    if (auto* s3 = std::get_if<Source::S3>(&value)) return &s3->folder.path();
    return nullptr;
}

std::unique_ptr<io::Source> local_read(const fs::path& folder, const Item& item) {
    fs::path joined = folder / item.path;
    // Two checks work together here. This one refuses a link as the last component; resolving the
    // whole path then catches a linked directory further up that leads out of the folder.
    struct stat st = lstat_or_throw(joined);
    if (!S_ISREG(st.st_mode)) throw Error("Source changed or left root");
    std::error_code ec;
    fs::path file = fs::canonical(joined, ec);
    if (ec) throw os_error(ec.value());
    // The folder is resolved too, because it may itself be reached through a link; comparing a
    // resolved file with an unresolved folder would refuse valid files.
    fs::path base = fs::canonical(folder, ec);
    if (ec) throw os_error(ec.value());
    if (!inside(base, file)) throw Error("Source changed or left root");
    return open_read_only(joined);
}

// A lane of a bundle's site: it takes the bundle's items below "site".
class SiteLane final : public Lane {
public:
    explicit SiteLane(std::unique_ptr<Lane> inner) : inner_(std::move(inner)) {}
    std::string download(const Item& item, std::string_view archive_path, std::uint64_t index, std::uint64_t count,
                         parallel::Pipe& pipe, const Placement* placement) override {
        // Only the item is rewritten into the site's own terms; the archive path, index, count,
        // pipe and placement pass through unchanged.
        return inner_->download(strip_first(item), archive_path, index, count, pipe, placement);
    }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<Lane> inner_;
};

// Appends to what is already there, so a bundle can join its two parts in one listing. Skipped and
// left-out paths need the prefix as much as items do.
void prefix_listing(Listing& into, Listing&& part, std::string_view component) {
    for (auto& item : part.items) {
        item.path = std::string(component) + "/" + item.path;
        into.items.push_back(std::move(item));
    }
    for (auto& path : part.skipped) into.skipped.push_back(std::string(component) + "/" + path);
    for (auto& path : part.left_out) into.left_out.push_back(std::string(component) + "/" + path);
}

}  // namespace

Error not_in_this_build(std::string_view what) {
    return Error(i18n::format("{}: этот вид источника недоступен в этой сборке программы",
                              "{}: this kind of source is not available in this build", what));
}

Source::Source(Variant value) : value_(std::move(value)) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

Source Source::connect(const SourceConfig& config, const SecretString& secret) {
    const std::string& kind = config.kind;
    if (kind == "sftp") return Source(Sftp{connect_backup(config, secret.view())});
    if (kind == "ftp" || kind == "ftps") {
        // The description is checked outside the retry, so a bad setting fails at once and only
        // opening the connection is repeated.
        config.validate_parallel_downloads();
        ftp::validate_connection(config);
        ftp::validate_root(config.root);
        std::shared_ptr<ftp::FtpRemoteSource> remote =
            retry::run("FTP/FTPS", [&] { return ftp::FtpRemoteSource::open(config, secret.view()); });
        return Source(Ftp{std::move(remote)});
    }
    if (kind == "http") {
        web::auth::HttpAuth auth = http_auth(config, secret);
        storage::TempDir transfer = storage::temp_dir("tarnwick-http-transfer-");
        // The whole crawl happens during connecting. Later listing and reading touch only the
        // captured files on disk, and the empty callback means no crawl progress is reported.
        web::Capture capture = web::capture_profile(config.root, config.http, transfer.path() / "capture", std::nullopt,
                                                    auth, [](std::uint64_t, std::uint64_t) {});
        return Source(Http{std::make_unique<WebCapture>(std::move(capture))});
    }
    // Like the web kind, this fetches everything up front; the source keeps just the temporary
    // folder.
    if (kind == "s3") return Source(S3{s3::capture(config, secret, [](std::uint64_t) {})});
    throw Error("Source protocol not implemented in this version");
}

web::auth::HttpAuth http_auth(const SourceConfig& config, const SecretString& secret) {
    // An empty secret reads as the empty record.
    web::auth::HttpSecrets secrets = web::auth::HttpSecrets::decode(secret.view());
    return web::auth::HttpAuth::from_profile(config.root, config.username, config.http, secrets);
}

Source connect_sftp(const SourceConfig& config, std::string_view secret) {
    return Source(Source::Sftp{connect_remote(config, secret)});
}

Source with_database(std::optional<Source> site, database::DumpCapture dump) {
    Source::Bundle bundle;
    // A null site pointer is the mark of a database-only project, which the other methods test
    // before going to the site.
    if (site) bundle.site = std::make_unique<Source>(std::move(*site));
    bundle.dump = std::make_unique<database::DumpCapture>(std::move(dump));
    return Source(std::move(bundle));
}

// Success is a plain return and failure an exception; no source is kept from the test.
void check_connection(const SourceConfig& config, const SecretString& secret) {
    const std::string& kind = config.kind;
    if (kind == "sftp") return check_sftp(config, secret.view());
    if (kind == "ftp" || kind == "ftps") return ftp::check_connection(config, secret.view());
    if (kind == "http") return web::check_connection(config.root, config.http, http_auth(config, secret));
    if (kind == "s3") return s3::check_connection(config, secret);
    if (kind == "kubernetes") return kubernetes::check(config, secret.view());
    throw Error(std::string(i18n::text("Этот тип подключения больше не поддерживается",
                                       "This connection type is no longer supported")));
}

Listing list_local(const fs::path& folder, const std::function<void(std::uint64_t)>& progress) {
    Listing listing;
    std::error_code ec;
    // Without the follow option, a link to a directory is reported as an entry but not entered, so
    // linked loops cannot trap the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) throw os_error(ec.value());
    // On an error the iterator becomes the end iterator and the loop stops as if finished. The
    // check of the error code after the loop is what keeps a partial listing from passing as
    // complete.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        cancel::check();
        const fs::directory_entry& entry = *it;
        // Direct children have depth 0, hence the added one: they count as level 1.
        if (it.depth() + 1 > MAX_DEPTH) throw Error("Directory nesting limit exceeded");
        const std::string& native = entry.path().native();
        std::string_view relative_bytes(native);
        // The iterator builds each path by appending to the given folder, so cutting that many
        // bytes leaves the relative part: "/srv/www/img/a.png" under "/srv/www" becomes
        // "/img/a.png", then "img/a.png".
        relative_bytes.remove_prefix(folder.native().size());
        while (!relative_bytes.empty() && relative_bytes.front() == '/') relative_bytes.remove_prefix(1);
        std::string relative = portable_relative(relative_bytes);

        struct stat st = lstat_or_throw(entry.path());
        if (S_ISLNK(st.st_mode)) {
            transfer::skipped(relative, i18n::text("Символическая ссылка", "Symbolic link"));
            listing.skipped.push_back(relative);
        } else if (S_ISREG(st.st_mode)) {
            // Size and time are recorded as seen now; the later change check compares against
            // these values.
            listing.items.push_back(Item{relative, static_cast<std::uint64_t>(st.st_size), seconds_since_epoch(st)});
            progress(listing.items.size());
        } else if (!S_ISDIR(st.st_mode)) {
            // Sockets, pipes and devices end up here. A directory matches no branch, so an empty
            // one leaves no trace in the listing.
            transfer::skipped(relative, i18n::text("Специальный файл", "Special file"));
            listing.skipped.push_back(relative);
        }
        // Checked during the walk so that a huge tree stops early; exactly MAX_ENTRIES is still
        // accepted.
        if (listing.items.size() + listing.skipped.size() > MAX_ENTRIES) throw Error("File count limit exceeded");
    }
    if (ec) throw os_error(ec.value());
    return listing;
}

void finish_listing(Listing& listing) {
    // This must run first, so that the emptiness test and the limits below see only files that can
    // be restored.
    leave_out_unrestorable(listing);
    if (listing.items.empty()) {
        Error none{std::string(NO_FILES)};
        // Tells a folder with no files apart from one whose files were all left out.
        if (!listing.left_out.empty()) none.context(every_file_left_out());
        throw none;
    }
    if (listing.items.size() + listing.skipped.size() > MAX_ENTRIES) throw Error("File count limit exceeded");
    std::uint64_t total = 0;
    for (const auto& item : listing.items) {
        // Comparing with the remaining room avoids overflow in the sum. With a limit of 100 and a
        // total of 90, a size of 10 passes and 11 throws; the total never exceeds the limit, so
        // the subtraction cannot wrap.
        if (item.size > MAX_SNAPSHOT_BYTES - total) throw Error("MVP snapshot limit: 100 GiB");
        total += item.size;
    }
    sort_items(listing.items);
}

Listing Source::list_with_progress(const std::function<void(std::uint64_t)>& progress) {
    Listing listing;
    if (const fs::path* folder = local_folder(value_)) {
        listing = list_local(*folder, progress);
    } else if (auto* sftp = std::get_if<Sftp>(&value_)) {
        // Entries arrive one at a time, so progress counts up during the walk.
        sftp->remote->visit_files([&](const RemoteEntry& entry) {
            if (auto* file = std::get_if<RemoteEntry::File>(&entry.value)) {
                listing.items.push_back(file->item);
                progress(listing.items.size());
            } else if (auto* skipped = std::get_if<RemoteEntry::Skipped>(&entry.value)) {
                listing.skipped.push_back(skipped->path);
            }
        });
    } else if (auto* bundle = std::get_if<Bundle>(&value_)) {
        // The site's listing has already passed its own final checks here, so an empty site fails
        // even when a dump exists. The joined listing is checked again below, which applies the
        // limits to both parts together and sorts them as one.
        if (bundle->site) prefix_listing(listing, bundle->site->list_with_progress(progress), "site");
        prefix_listing(listing, list_local(bundle->dump->folder.path(), [](std::uint64_t) {}), "database");
    } else if (auto* remote = std::get_if<Ftp>(&value_)) {
        // The FTP listing comes back whole, so progress is reported once with the final count.
        listing = remote->remote->list();
        progress(listing.items.size());
    }
    finish_listing(listing);
    return listing;
}

Listing Source::list() {
    return list_with_progress([](std::uint64_t) {});
}

std::unique_ptr<io::Source> Source::read(const Item& item) {
    // A local folder is the user's own: its files must stay inside it.
    if (auto* local = std::get_if<Local>(&value_)) return local_read(local->folder, item);
    // local_folder also matches a local source, so this line must stay below the stricter branch
    // above; it is meant for finished captures.
    if (const fs::path* folder = local_folder(value_)) return open_read_only(*folder / item.path);
    if (auto* sftp = std::get_if<Sftp>(&value_)) return sftp->remote->open_reader(item);
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        auto [first, rest] = split_first(item.path);
        if (first == "site") {
            if (!bundle->site) throw Error("Missing site source");
            return bundle->site->read(strip_first(item));
        }
        if (first == "database") return open_read_only(bundle->dump->folder.path() / std::string(rest));
        throw Error(fmt::format("Unknown bundle path: {}", item.path));
    }
    // Every other alternative has returned by now. A new kind added to the variant without its own
    // branch would throw std::bad_variant_access here.
    return std::get<Ftp>(value_).remote->read(item);
}

bool Source::unchanged(const Item& item) {
    if (const fs::path* folder = local_folder(value_)) return local_unchanged(*folder, item);
    if (auto* sftp = std::get_if<Sftp>(&value_)) return sftp->remote->unchanged(item);
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        auto [first, rest] = split_first(item.path);
        if (first == "site") {
            if (!bundle->site) throw Error("Missing site source");
            return bundle->site->unchanged(strip_first(item));
        }
        // Dump files get the same size and time check as local ones, with "database" removed
        // because the folder does not contain that level.
        if (first == "database") return local_unchanged(bundle->dump->folder.path(), strip_first(item));
        throw Error(fmt::format("Unknown bundle path: {}", item.path));
    }
    return std::get<Ftp>(value_).remote->unchanged(item);
}

bool Source::matches_after_read(const Item& item, std::span<const std::uint8_t> digest) {
    // SFTP decides with the digest and must come before the plain check, which would otherwise
    // settle the answer from metadata alone.
    if (auto* sftp = std::get_if<Sftp>(&value_)) return sftp->remote->matches_after_read(item, digest);
    if (unchanged(item)) return true;
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        // Passing the item on lets an SFTP site compare the digest after the plain check failed.
        // For other site kinds the inner call repeats that check, and a dump file goes straight to
        // false.
        if (bundle->site && split_first(item.path).first == "site")
            return bundle->site->matches_after_read(strip_first(item), digest);
    }
    return false;
}

void Source::walk(const RemoteVisitor& visitor) {
    if (auto* sftp = std::get_if<Sftp>(&value_)) return sftp->remote->visit_files(visitor);
    auto* bundle = std::get_if<Bundle>(&value_);
    // Stays null for a non-bundle, a bundle without a site and a site of another kind, so one test
    // refuses them all.
    auto* site = bundle && bundle->site ? std::get_if<Sftp>(&bundle->site->value_) : nullptr;
    if (!site) throw Error("Expected an SFTP source");

    // A temporary local source over the dump folder gives these files the full final checks and
    // order. It does not own the folder, so dropping it removes nothing.
    Listing database = Source(Local{bundle->dump->folder.path()}).list();
    const auto file_name = [](std::string_view path) {
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    // Only last components are compared, since the summary's path carries the "database/" prefix
    // while these items are relative to the dump folder.
    const std::string_view dump_name = file_name(bundle->dump->summary.path);
    // Stable, so the other files keep their sorted order: a.txt, dump.sql, z.txt becomes dump.sql,
    // a.txt, z.txt.
    std::stable_partition(database.items.begin(), database.items.end(),
                          [&](const Item& item) { return file_name(item.path) == dump_name; });
    for (const Item& item : database.items)
        visitor(RemoteEntry{RemoteEntry::File{Item{"database/" + item.path, item.size, item.modified}}});
    for (const std::string& path : database.skipped) visitor(RemoteEntry{RemoteEntry::Skipped{"database/" + path}});
    site->remote->visit_files(visitor, "site");
}

std::optional<std::string> Source::read_phase(const Item& item) const {
    if (is_sftp_item(item)) return download_phase();
    return std::nullopt;
}

Lanes Source::lanes(std::size_t files, const std::function<void(std::string)>& notice) {
    Lanes group;
    // Both lookups see through a bundle, so a bundled site gets its lanes as well. Kinds without a
    // server leave the group empty.
    if (ftp::FtpRemoteSource* remote = ftp_source()) {
        group = ftp::lane_group(remote->lanes(files));
        // The notice is taken from the remote even when the callback is empty; it is then dropped.
        if (auto text = remote->take_lane_notice(); text && notice) notice(std::move(*text));
    } else if (SftpRemoteSource* remote = sftp_source()) {
        group = download_lanes(*remote);
    }
    // The writer passes a bundle's items with "site/" in front; unwrapped lanes would look for
    // that prefix on the server.
    if (std::holds_alternative<Bundle>(value_))
        for (auto& lane : group.lanes) lane = std::make_unique<SiteLane>(std::move(lane));
    return group;
}

std::optional<std::string_view> Source::attempt_label() const {
    if (ftp_source()) return "FTP/FTPS";
    return std::nullopt;
}

Item Source::remote_item(const Item& item) const {
    if (std::holds_alternative<Bundle>(value_)) {
        // A dump file has no counterpart on the server, so asking for one is an error rather than
        // an empty result.
        if (split_first(item.path).first != "site") throw Error(fmt::format("Not a site path: {}", item.path));
        return strip_first(item);
    }
    return item;
}

bool Source::is_ftp_item(const Item& item) const {
    if (std::holds_alternative<Ftp>(value_)) return true;
    // The slash test rules out a bare "site", whose first component matches although it names no
    // file inside the site.
    if (auto* bundle = std::get_if<Bundle>(&value_))
        return bundle->site && std::holds_alternative<Ftp>(bundle->site->value_) &&
               split_first(item.path).first == "site" && item.path.find('/') != std::string::npos;
    return false;
}

bool Source::is_sftp_item(const Item& item) const {
    if (std::holds_alternative<Sftp>(value_)) return true;
    // The same path rule as for FTP, so a dump file is never taken for a server file.
    if (auto* bundle = std::get_if<Bundle>(&value_))
        return bundle->site && std::holds_alternative<Sftp>(bundle->site->value_) &&
               split_first(item.path).first == "site" && item.path.find('/') != std::string::npos;
    return false;
}

bool Source::streams_sftp() const { return sftp_source() != nullptr; }

// The pointer is borrowed: it is valid while this source keeps its remote. Only one level of
// bundle is looked into.
SftpRemoteSource* Source::sftp_source() const {
    if (auto* sftp = std::get_if<Sftp>(&value_)) return sftp->remote.get();
    if (auto* bundle = std::get_if<Bundle>(&value_))
        if (bundle->site)
            if (auto* site = std::get_if<Sftp>(&bundle->site->value_)) return site->remote.get();
    return nullptr;
}

ftp::FtpRemoteSource* Source::ftp_source() const {
    if (auto* f = std::get_if<Ftp>(&value_)) return f->remote.get();
    if (auto* bundle = std::get_if<Bundle>(&value_))
        if (bundle->site)
            if (auto* site = std::get_if<Ftp>(&bundle->site->value_)) return site->remote.get();
    return nullptr;
}

std::optional<web::WebSummary> Source::web_summary() const {
    if (auto* http = std::get_if<Http>(&value_)) {
        const web::Report& report = http->capture->report;
        return web::WebSummary{report.resources.size(), report.issues.size(), report.partial, report.entrypoint};
    }
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        if (!bundle->site) return std::nullopt;
        auto summary = bundle->site->web_summary();
        // An entry point of "index.html" becomes "site/index.html", matching the paths of the
        // bundle's listing.
        if (summary) summary->entrypoint = "site/" + summary->entrypoint;
        return summary;
    }
    return std::nullopt;
}

std::optional<std::string> Source::recorded_digest(const Item& item) const {
    // Checked before the summary is copied, which happens for every file.
    if (!item.path.starts_with("database/")) return body_digest(item);
    std::optional<database::DatabaseSummary> summary = database_summary();
    // The summary's path already includes "database/", so whole paths are compared. Another file
    // in the dump folder, or a dump whose size differs from the counted bytes, gets no digest.
    if (!summary || item.path != summary->path || item.size != summary->bytes) return std::nullopt;
    if (!is_sha256_hex(summary->sha256)) return std::nullopt;
    return summary->sha256;
}

std::optional<std::string> Source::body_digest(const Item& item) const {
    if (auto* http = std::get_if<Http>(&value_)) {
        const web::Report& report = http->capture->report;
        // The index is built on the first request and kept, so looking up many files does not scan
        // the report each time. That first call writes to the source although the method is const,
        // so it must not run on two threads at once.
        if (!http->bodies) {
            // Positions are stored rather than copies, so the report's resources must not be
            // reordered afterwards. If two resources share a path, the first one wins.
            auto& bodies = http->bodies.emplace();
            for (std::size_t i = 0; i < report.resources.size(); ++i)
                bodies.emplace(report.resources[i].original_path, i);
        }
        auto found = http->bodies->find(item.path);
        if (found == http->bodies->end()) return std::nullopt;
        const web::Resource& resource = report.resources[found->second];
        // A digest counts only for the size it was recorded with; a mismatch or malformed text
        // gives none instead of an error.
        if (resource.bytes != item.size || !is_sha256_hex(resource.sha256)) return std::nullopt;
        return resource.sha256;
    }
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        if (!bundle->site || !item.path.starts_with("site/")) return std::nullopt;
        Item inner = item;
        // Five is the length of "site/", which the test above has ensured is there.
        inner.path.erase(0, 5);
        return bundle->site->body_digest(inner);
    }
    return std::nullopt;
}

std::optional<database::DatabaseSummary> Source::database_summary() const {
    if (auto* bundle = std::get_if<Bundle>(&value_)) return bundle->dump->summary;
    return std::nullopt;
}

bool Source::database_only() const {
    auto* bundle = std::get_if<Bundle>(&value_);
    return bundle && !bundle->site;
}

void Source::validate_store(const fs::path& archive_folder) const {
    const Source* source = this;
    if (auto* bundle = std::get_if<Bundle>(&value_)) {
        // A database-only project has no source folder that the archives could fall into.
        if (!bundle->site) return;
        source = bundle->site.get();
    }
    auto* local = std::get_if<Local>(&source->value_);
    if (!local) return;
    std::error_code ec;
    // Both paths must exist, since resolving them fails otherwise. Resolving also reveals an
    // archive folder that reaches the source through a link.
    fs::path store = fs::canonical(archive_folder, ec);
    if (ec) throw os_error(ec.value());
    fs::path folder = fs::canonical(local->folder, ec);
    if (ec) throw os_error(ec.value());
    // Archives stored inside would be picked up by the next listing. For "/srv/www", both the
    // folder itself and "/srv/www/backups" are refused, while "/srv/www-backups" passes; a source
    // inside the archive folder is not refused.
    if (inside(folder, store)) throw Error("Archive storage must be outside the source directory");
}

}  // namespace wick_core::source
