/*
 * Keeps one connected FTP source and hands out its connections. `open` signs in and fixes the
 * root, and the connection it used stays in `listing_`. `list` borrows that connection and puts it
 * back, while `lanes` takes it for good. `unchanged` and `read` leave it alone and connect anew
 * through `pinned_root`, so they work whether or not a listing connection is left.
 */
#include "wick_core/ftp/remote.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "wick_core/cancel.hpp"
#include "wick_core/ftp/lanes.hpp"
#include "wick_core/ftp/listing.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::ftp {

namespace {

Error message(std::string_view russian, std::string_view english) {
    return Error(std::string(i18n::text(russian, english)));
}

}  // namespace

// --- the source ----------------------------------------------------------------------

FtpRemoteSource::FtpRemoteSource(source::SourceConfig config, SecretString secret, std::string root,
                           FtpConnection listing)
    : config_(std::move(config)), secret_(std::move(secret)), root_(std::move(root)), listing_(std::move(listing)) {}

FtpRemoteSource::~FtpRemoteSource() = default;

std::unique_ptr<FtpRemoteSource> FtpRemoteSource::open(const source::SourceConfig& config, std::string_view secret) {
    FtpConnection connection = connect(config, secret);
    std::string root = connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(),
                                                [](FtpConnection& c) { return c.client().pwd(); });
    // Checked before the object exists, since the paths and later connections are all built on
    // this root.
    validate_root(root);
    return std::unique_ptr<FtpRemoteSource>(
        new FtpRemoteSource(config, SecretString(secret), std::move(root), std::move(connection)));
}

source::Listing FtpRemoteSource::list() {
    // Rejects a second `list` that starts while one is running. `Release` clears the flag on every
    // exit, including a throw.
    if (borrowed_) throw Error("The FTP listing connection is already in use");
    borrowed_ = true;
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{borrowed_};
    // The connection leaves the member for the length of the walk. If the walk throws, it is
    // dropped and `listing_` stays empty: the next `list` connects again, but `lanes` would throw.
    std::optional<FtpConnection> connection = std::exchange(listing_, std::nullopt);
    if (!connection) connection.emplace(pinned_root(config_, secret_.view(), root_));
    source::ListingBudget budget;
    source::Listing listing;
    connection->with_deadline(budget.deadline,
                              i18n::text("Истекло время чтения списка папки", "Remote directory listing timed out"),
                              [&](FtpConnection& c) { ftp::list(c, root_, {}, 0, budget, listing.items, listing.skipped); });
    // Put back before the checks below, so a listing they reject still leaves the connection for
    // later calls.
    listing_ = std::move(connection);
    if (listing.items.empty())
        throw message("В FTP-каталоге нет обычных файлов", "The FTP folder contains no regular files");
    check_case_conflicts(listing.items);
    std::uint64_t total = 0;
    for (const auto& item : listing.items) {
        // Compares against the room left because the sum itself would wrap: with `total` at
        // UINT64_MAX - 5, a size of 6 throws and a size of 5 passes.
        if (item.size > UINT64_MAX - total) throw message("Размер FTP-копии слишком большой", "The FTP backup is too large");
        total += item.size;
    }
    if (total > source::MAX_SNAPSHOT_BYTES) throw message("Лимит копии: 100 ГиБ", "Backup size limit is 100 GiB");
    return listing;
}

bool FtpRemoteSource::unchanged(const source::Item& item) {
    FtpConnection connection = pinned_root(config_, secret_.view(), root_);
    const std::string path = file_path(root_, item.path);
    return connection.with_deadline(Clock::now() + COMMAND_TIME, response_timeout_label(), [&](FtpConnection& c) {
        const std::uint64_t size = c.client().size(path);
        // Time 0 means the item carries no time, so the size alone decides and MDTM is not asked.
        if (item.modified == 0) return size == item.size;
        const std::int64_t modified = modification_time(c, path);
        // The sign test must come before the cast: -1 would turn into 18446744073709551615.
        return modified >= 0 && static_cast<std::uint64_t>(modified) == item.modified && size == item.size;
    });
}

std::unique_ptr<io::Source> FtpRemoteSource::read(const source::Item& item) {
    FtpConnection connection = pinned_root(config_, secret_.view(), root_);
    std::string path = file_path(root_, item.path);
    FileDownload download =
        connection.with_deadline(Clock::now() + TRANSFER_TIME, transfer_timeout_label(),
                                 [&](FtpConnection& c) { return FileDownload::open(c, path, item.size); });
    // The reader takes over the connection together with the download, so the connection lasts as
    // long as the reader.
    return std::make_unique<OwnedReader>(std::move(connection), std::move(download));
}

std::vector<Lane> FtpRemoteSource::lanes(std::size_t files) {
    if (!listing_) throw Error("Missing FTP listing connection");
    FtpConnection first = std::move(*listing_);
    // A moved-from optional still counts as filled. Without the reset, a second call would pass
    // the check above and use a hollow connection.
    listing_.reset();
    // One deadline for all lanes, set before the sign-ins, so the time they take counts against
    // the transfer.
    const auto deadline = Clock::now() + TRANSFER_TIME;
    Addresses addresses = first.addresses();
    std::vector<Lane> lanes;
    const std::uint64_t wanted = std::clamp<std::uint64_t>(config_.parallel_downloads, 1, 16);
    // With `parallel_downloads` 40, `wanted` is 16; 3 files then give a `count` of 3. No files
    // still give 1, and the default SIZE_MAX gives `wanted`.
    const std::uint64_t count = std::clamp<std::uint64_t>(files, 1, wanted);
    lanes.reserve(count);
    // Lane threads do not inherit the workspace; spool files go where this
    // job keeps its temporary files.
    const std::optional<std::filesystem::path> spool_folder = storage::WORKSPACE;
    lanes.emplace_back(config_, secret_, root_, std::move(first), deadline, addresses, spool_folder);
    // The other lanes sign in at once, each on a thread of its own: one
    // after another, their greetings, TLS handshakes and sign-ins add up.
    const std::size_t others = static_cast<std::size_t>(count - 1);
    // Sized in full up front: each sign-in writes only to its own index, so the threads need no
    // lock and no element moves under them.
    std::vector<std::optional<FtpConnection>> connections(others);
    std::vector<std::exception_ptr> failures(others);
    auto sign_in = [&](std::size_t i) noexcept {
        try {
            connections[i].emplace(pinned_root(config_, secret_.view(), root_, addresses));
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    {
        // Read on the calling thread, because a new thread starts with the default language; each
        // thread below enters both for its sign-in.
        const std::optional<cancel::Cancellation> handle = cancel::Cancellation::current();
        const i18n::Language language = i18n::current();
        std::vector<std::thread> threads;
        threads.reserve(others);
        for (std::size_t i = 0; i < others; ++i) {
            try {
                threads.emplace_back([&, i] {
                    try {
                        std::optional<cancel::Scope> scope;
                        if (handle) scope.emplace(handle->enter());
                        i18n::with_language(language, [&] { sign_in(i); });
                    } catch (...) {
                        // Catches what the setup around `sign_in` throws, as `sign_in` stores its
                        // own failures. An exception leaving a thread's function would end the
                        // process.
                        failures[i] = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                sign_in(i);  // no thread to spare: here, in turn
            }
        }
        // The threads hold references to locals of this function, and the loop below reads their
        // results, so all must have finished here.
        for (auto& thread : threads) thread.join();
    }
    bool refused = false;
    for (std::size_t i = 0; i < others; ++i) {
        if (connections[i]) {
            lanes.emplace_back(config_, secret_, root_, std::move(connections[i]), deadline, addresses, spool_folder);
            continue;
        }
        try {
            // An empty connection slot always has its exception stored. It is rethrown to inspect
            // its type: a 421 reply only drops the lane, and the bare `throw` passes on everything
            // else.
            std::rethrow_exception(failures[i]);
        } catch (const Error& error) {
            const ClientError* cause = client_error(error);
            if (!cause || cause->kind() != ClientError::Kind::reply || cause->status() != 421) throw;
            refused = true;
        }
    }
    if (refused && !lanes_limited_)
        lane_notice_ = i18n::format(
            "FTP-сервер не принимает больше соединений с этого адреса (421). Параллельных загрузок: {} вместо {}",
            "The FTP server accepts no more connections from this address (421). Parallel downloads: {} "
            "instead of {}",
            lanes.size(), wanted);
    // Set after the test above, so a later call that is refused again writes no second notice.
    if (refused) lanes_limited_ = true;
    return lanes;
}

// Taking the notice empties it, so a second call returns none.
std::optional<std::string> FtpRemoteSource::take_lane_notice() { return std::exchange(lane_notice_, std::nullopt); }

}  // namespace wick_core::ftp
