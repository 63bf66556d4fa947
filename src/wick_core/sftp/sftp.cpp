/*
 * Connects to an SFTP server, walks the folder tree under a root and reads the files found there.
 * A session holds the SSH link together with what is needed to sign in again, a connection adds
 * the SFTP channel, and the remote source owns one connection that reconnect replaces as a whole.
 * Listing, opening and checking repeat under the retry policy and reconnect from the second
 * attempt on, while a read under way recovers inside RemoteReader. A new connection is accepted
 * only if the configured root still resolves to the same canonical path.
 */
#include "wick_core/sftp/sftp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <chrono>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/clock.hpp"
#include "wick_core/dial.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/text.hpp"
#include "wick_core/transfer.hpp"

namespace wick_core::source {

namespace {

using Clock = clock::Clock;

// Limits one listing step as a whole, not each libssh2 call in it: the calls made while reading
// one folder share these 30 seconds.
constexpr auto STEP_TIME = std::chrono::seconds(30);
// Counts over the life of one reader, not per dropped link.
constexpr std::uint64_t MAX_RESUMES = 3;
constexpr std::size_t PREFIX_PIECE = 65536;
// The largest piece the reader asks libssh2 for at once.
constexpr std::size_t READ_AHEAD = 1 << 20;
constexpr std::size_t NAME_BUFFER = 65536;
constexpr std::size_t MAX_ROOT_BYTES = 4096;

// ---- Texts -----------------------------------------------------------------------

std::string sftp_open_failed() {
    return std::string(i18n::text("Вход по SSH выполнен, но не удалось открыть SFTP",
                                  "SSH sign-in succeeded, but the SFTP subsystem could not be opened"));
}

Error folder_rule() {
    return Error(std::string(i18n::text("Выберите папку на сервере или укажите абсолютный путь",
                                        "Choose a folder on the server or enter an absolute path")));
}

std::string connecting_label() { return std::string(i18n::text("Подключение SFTP", "Connecting over SFTP")); }

// ---- Small helpers -----------------------------------------------------------------

bool has(const LIBSSH2_SFTP_ATTRIBUTES& attributes, unsigned long flag) { return (attributes.flags & flag) != 0; }

unsigned long file_type(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    return attributes.permissions & LIBSSH2_SFTP_S_IFMT;
}

// Attributes without permissions match no type, so callers treat such an entry as unknown rather
// than reading a meaningless mode.
bool is_type(const LIBSSH2_SFTP_ATTRIBUTES& attributes, unsigned long type) {
    return has(attributes, LIBSSH2_SFTP_ATTR_PERMISSIONS) && file_type(attributes) == type;
}

// `root` joined with a relative path ("" gives the root itself).
std::string join(std::string_view root, std::string_view relative) {
    if (relative.empty()) return std::string(root);
    std::string out(root);
    if (out.empty() || out.back() != '/') out += '/';
    out += relative;
    return out;
}

// The relative path of `name` inside the folder `relative` ("" at the root).
std::string child_path(std::string_view relative, std::string_view name) {
    std::string out(relative);
    if (!out.empty()) out += '/';
    out += name;
    return out;
}

// Sets the session's time-out of blocking calls for one call and restores
// the previous one when it goes away.
class TimeoutGuard {
public:
    explicit TimeoutGuard(LIBSSH2_SESSION* session) : session_(session), previous_(libssh2_session_get_timeout(session)) {}
    ~TimeoutGuard() { libssh2_session_set_timeout(session_, previous_); }
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;

    // The time left of `budget` against `until`, as the time-out (at least 1 ms).
    void limit(const ListingBudget& budget, Clock::time_point until) const {
        // Rounded up and kept at 1 or more because libssh2 takes a time-out of 0 as no limit at
        // all. With 0.2 ms left the call gets 1 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(budget.remaining(until)).count();
        libssh2_session_set_timeout(session_, std::max<long>(1, static_cast<long>(left)));
    }

private:
    LIBSSH2_SESSION* session_;
    long previous_;
};

// Asks about the path itself and does not follow a symbolic link in its last part, which lets the
// callers see a link as a link.
LIBSSH2_SFTP_ATTRIBUTES lstat(const SftpChannel& sftp, std::string_view path) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_stat_ex(sftp.get(), path.data(), unsigned(path.size()), LIBSSH2_SFTP_LSTAT, &attributes) != 0)
        throw sftp_error(sftp.session(), sftp.get());
    return attributes;
}

std::shared_ptr<SftpChannel> open_channel(const SshConnection& ssh) {
    return with_context(sftp_open_failed(), [&] { return SftpChannel::open(ssh.handle); });
}

// ---- The reader --------------------------------------------------------------------

// The bytes of one listed file, up to its listed size. A dropped link is
// resumed at most three times: reconnect, reopen, re-read the bytes already
// received and go on only when they hash to the same digest.
//
// The reader asks libssh2 for large pieces, whatever the caller's buffer:
// libssh2 keeps only a few times the requested size in flight, so small
// requests would leave the link idle for a round trip after each one. The
// bytes received but not yet handed out wait in `ahead_`.
class RemoteReader final : public io::Source {
public:
    RemoteReader(Item item, std::shared_ptr<SftpRemoteSource> source, SftpHandle file)
        : item_(std::move(item)), source_(std::move(source)), file_(std::move(file)) {}

    // Hands out bytes from `ahead_` and receives more only when that is used up. A call may return
    // less than asked for: with 30000 bytes received and a buffer of 8192, the calls give 8192
    // three times and then 5424. The end needs both conditions, since `position_` counts bytes
    // received, some of which may still be waiting.
    std::size_t read(io::MutableBytes buffer) override {
        if (buffer.empty()) return 0;
        // Every listed byte handed out: the end, whatever else is pending; a
        // stop is the caller's to notice at its next check.
        if (next_ == ahead_.size() && position_ >= item_.size) return 0;
        if (cancel::stop_requested()) throw cancel::cancelled_io();
        if (next_ == ahead_.size()) fill();
        const std::size_t count = std::min(buffer.size(), ahead_.size() - next_);
        if (count == 0) return 0;
        std::memcpy(buffer.data(), ahead_.data() + next_, count);
        next_ += count;
        return count;
    }

private:
    // Receives the next piece of the file into `ahead_` (at least one byte;
    // never beyond the listed size).
    void fill() {
        // At least 1, because read calls this only while `position_` is below the listed size. For
        // a file of 2500000 bytes with 2097152 received, the request is for 402848.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_AHEAD, item_.size - position_));
        ahead_.resize(want);
        next_ = 0;
        for (;;) {
            if (cancel::stop_requested()) throw cancel::cancelled_io();
            const ssize_t n = source_->with_connection([&](const SftpConnection&) {
                return libssh2_sftp_read(file_.get(), reinterpret_cast<char*>(ahead_.data()), want);
            });
            if (n > 0) {
                const auto count = static_cast<std::size_t>(n);
                // The buffer shrinks only on success, so a repeated attempt after a resume still
                // has room for all of `want`.
                ahead_.resize(count);
                position_ += count;
                // Hashed on receipt, not when handed out, so `digest_` covers exactly the first
                // `position_` bytes. check_prefix relies on the two moving together.
                digest_.update(ahead_.data(), count);
                return;
            }
            // A read of 0 bytes is a failure here, as the request never goes past the listed size.
            // The error is built before resume, which replaces the file and channel it is taken
            // from.
            Error failure = n == 0 ? ended_early() : sftp_error(file_.channel()->session(), file_.channel()->get());
            // Checked again after the read, so that a failure during a stop is reported as the
            // stop and does not start a reconnect.
            if (cancel::stop_requested()) throw cancel::cancelled_io();
            resume(std::move(failure));
        }
    }

private:
    static Error ended_early() {
        return io_error(IoKind::unexpected_eof,
                        std::string(i18n::text("SFTP-файл закончился раньше указанного размера",
                                               "The SFTP file ended before its listed size")));
    }

    // Returns once a new file stands at `position_`, or throws the failure
    // that may not be resumed.
    void resume(Error failure) {
        // Failures from reconnecting, reopening or checking come back to this test, so each spends
        // one of the three resumes and must itself be transient to go on. Three links that dropped
        // and recovered use them up as well; the fourth failure is thrown.
        for (;;) {
            if (resumes_ >= MAX_RESUMES || !retry::is_transient(failure))
                throw io_error(IoKind::other, std::move(failure));
            ++resumes_;
            try {
                retry::pause(i18n::text("SFTP: переподключение и проверка файла",
                                        "Reconnecting over SFTP and checking the file"),
                             static_cast<unsigned>(resumes_));
            } catch (const Error& error) {
                throw io_error(IoKind::other, error);
            }
            try {
                source_->reconnect();
                // The reopening refuses a file that is now smaller than listed or no longer a
                // regular file.
                SftpHandle fresh = source_->open(item_);
                if (std::optional<Error> mismatch = check_prefix(fresh)) {
                    failure = std::move(*mismatch);
                    continue;
                }
                // Checking the prefix has read `fresh` up to `position_`, so its offset already
                // stands at the next byte wanted and no seek is needed. Until this line `file_`
                // stays the old handle, so a file that failed the check is not read from.
                file_ = std::move(fresh);
                return;
            } catch (const Error& error) {
                // A stop must not be retried, so it leaves the loop at once instead of becoming
                // the next `failure`.
                if (cancel::is_cancelled(error)) throw io_error(IoKind::other, error);
                failure = error;
            }
        }
    }

    // Re-reads the bytes already returned from the new file; an error when
    // they cannot be read or differ.
    std::optional<Error> check_prefix(const SftpHandle& fresh) {
        // With nothing received yet the loop below does not run and the two empty digests match,
        // so the resume starts from byte 0.
        Sha256 hash;
        std::vector<std::uint8_t> piece(PREFIX_PIECE);
        std::uint64_t done = 0;
        while (done < position_) {
            cancel::check();
            // Never reads past `position_`, which keeps the offset right for the caller. A short
            // read is fine, as the loop goes on from `done`.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), position_ - done));
            ssize_t n = source_->with_connection([&](const SftpConnection&) {
                return libssh2_sftp_read(fresh.get(), reinterpret_cast<char*>(piece.data()), want);
            });
            if (n < 0) return sftp_error(fresh.channel()->session(), fresh.channel()->get());
            if (n == 0)
                return Error(std::string(
                    i18n::text("SFTP: файл укоротился при переподключении", "The SFTP file shrank after reconnecting")));
            hash.update(piece.data(), static_cast<std::size_t>(n));
            done += static_cast<std::uint64_t>(n);
        }
        // Only a clone is finished, because the running digest has to go on with the pieces that
        // follow.
        if (hash.finish() != digest_.clone().finish())
            return Error(std::string(
                i18n::text("SFTP: начало файла изменилось после обрыва; копия отменена",
                           "The SFTP file content changed after a disconnect. Пелко stopped the backup")));
        return std::nullopt;
    }

    Item item_;
    std::shared_ptr<SftpRemoteSource> source_;
    SftpHandle file_;
    std::uint64_t position_ = 0;  // bytes received from the server
    std::uint64_t resumes_ = 0;
    // Hash of the first `position_` bytes, including those still waiting in `ahead_`.
    Sha256 digest_;
    std::vector<std::uint8_t> ahead_;  // received, handed out up to `next_`
    // First byte of `ahead_` not handed out yet; equal to its size when the next piece has to be
    // received.
    std::size_t next_ = 0;
};

// ---- One listing step --------------------------------------------------------------

// Runs one remote listing operation under the retry policy: each attempt
// works on a copy of the budget as it stood before the step and reconnects
// first from the second attempt on. Returns the operation's result.
template <class F>
auto list_request(SftpRemoteSource& source, const ListingBudget& budget, F&& operation) {
    unsigned attempt = 0;
    return retry::run(i18n::text("Список SFTP", "Listing SFTP files"), [&] {
        // Working on a copy keeps a failed attempt from being charged: if the link drops after 40
        // names, the next attempt counts from the state before them. The deadline is copied
        // unchanged, so retries do not gain time.
        ListingBudget copy = budget;
        copy.remaining(copy.deadline);
        if (++attempt > 1) source.reconnect();
        // Asked again because reconnecting may have used up much of the time.
        copy.remaining(copy.deadline);
        return source.with_connection([&](const SftpConnection& connection) { return operation(connection, copy); });
    });
}

// Measures how long the visitor holds up the walk, so that remote_walk can leave that time out of
// the listing's limit.
Clock::duration timed(const RemoteVisitor& visitor, const RemoteEntry& entry) {
    const auto start = clock::now();
    visitor(entry);
    return clock::now() - start;
}

}  // namespace

Error root_changed() {
    return Error(std::string(
        i18n::text("Корень SFTP изменился после переподключения", "The SFTP root changed after reconnecting")));
}

// The emptiness test has to come first, since front() needs a character. A path of 4096 bytes
// passes and one of 4097 does not.
void check_folder(std::string_view path) {
    if (path.empty() || path.size() > MAX_ROOT_BYTES || path.front() != '/' ||
        path.find('\0') != std::string_view::npos)
        throw folder_rule();
}

// ---- SftpHandle --------------------------------------------------------------------

SftpHandle::SftpHandle(SftpHandle&& other) noexcept
    : channel_(std::move(other.channel_)), handle_(std::exchange(other.handle_, nullptr)) {}

// Closes the handle it already holds before taking the other one, which would otherwise stay open
// on the server.
SftpHandle& SftpHandle::operator=(SftpHandle&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SftpHandle::~SftpHandle() { close(); }

// The handle is closed while the channel it belongs to is still held, and only then is the channel
// released. Clearing the pointer first makes a second call, or one on a moved-from object, do
// nothing to the handle.
void SftpHandle::close() noexcept {
    if (handle_) libssh2_sftp_close_handle(std::exchange(handle_, nullptr));
    channel_.reset();
}

// ---- SftpSession -------------------------------------------------------------------

SftpSession::SftpSession(SourceConfig config, SecretString secret, SshConnection ssh)
    : config_(std::move(config)), secret_(std::move(secret)), ssh_(std::move(ssh)) {}
SftpSession::SftpSession(SftpSession&&) noexcept = default;
SftpSession& SftpSession::operator=(SftpSession&&) noexcept = default;
SftpSession::~SftpSession() = default;

SftpSession SftpSession::open(const SourceConfig& config, std::string_view secret) {
    SshConnection ssh = connect_ssh(config.host, config.port, config.username, config.host_key, secret, config.auth);
    // The description and the secret are kept with the link because reconnect signs in with them
    // again.
    return SftpSession(config, SecretString(secret), std::move(ssh));
}

// Root and number of parallel downloads are left out on purpose of the comparison: they do not
// affect the sign-in, so one session can serve a different folder.
bool SftpSession::matches(const SourceConfig& config) const {
    return config.kind == "sftp" && config.host == config_.host && config.port == config_.port &&
           config.username == config_.username && config.host_key == config_.host_key && config.auth == config_.auth;
}

// The new link is made first, so a failed sign-in leaves the old one in place. SFTP channels are
// not carried over; the caller has to open a new one on the new link.
void SftpSession::reconnect() {
    SshConnection fresh = connect_ssh(config_.host, config_.port, config_.username, config_.host_key,
                                      secret_.view(), config_.auth);
    ssh_ = std::move(fresh);
}

void SftpSession::watch_cancellation() { ssh_.watch_cancellation(); }

std::shared_ptr<SftpRemoteSource> SftpSession::into_configured_remote(const SourceConfig& config) && {
    // Moved into a local, so the session is used up even when a check below throws.
    SftpSession session = std::move(*this);
    if (!session.matches(config)) throw root_changed();
    // Taken over by hand because matches ignores it; the root follows in into_remote.
    session.config_.parallel_downloads = config.parallel_downloads;
    return std::move(session).into_remote(config.root);
}

std::shared_ptr<SftpRemoteSource> SftpSession::into_remote(std::string_view root) && {
    SftpSession session = std::move(*this);
    session.config_.validate_parallel_downloads();
    check_folder(root);
    // The configuration keeps the root as it was entered, while the canonical path is stored
    // apart. reconnect resolves the first and compares the result with the second.
    session.config_.root = std::string(root);
    unsigned attempt = 0;
    auto [channel, canonical] = retry::run(connecting_label(), [&] {
        // The first attempt uses the link that is already signed in. Later ones replace it, and
        // channel and canonical path are then both obtained anew on that link.
        if (++attempt > 1) session.reconnect();
        std::shared_ptr<SftpChannel> channel = open_channel(session.ssh_);
        std::string canonical = sftp_root(*channel, root);
        return std::pair{std::move(channel), std::move(canonical)};
    });
    return SftpConnection(std::move(session), std::move(channel)).into_remote(std::move(canonical));
}

// ---- SftpConnection ----------------------------------------------------------------

SftpConnection::SftpConnection(SftpSession session, std::shared_ptr<SftpChannel> sftp)
    : session_(std::move(session)), sftp_(std::move(sftp)) {}
SftpConnection::SftpConnection(SftpConnection&&) noexcept = default;
SftpConnection& SftpConnection::operator=(SftpConnection&&) noexcept = default;
SftpConnection::~SftpConnection() {
    // The channel goes before the link it runs on.
    sftp_.reset();
}

// Makes a single attempt; repeating it is left to the callers, which run it under the retry
// policy.
SftpConnection SftpConnection::open(const SourceConfig& config, std::string_view secret) {
    SftpSession session = SftpSession::open(config, secret);
    std::shared_ptr<SftpChannel> channel = open_channel(session.ssh());
    return SftpConnection(std::move(session), std::move(channel));
}

std::vector<SftpEntry> SftpConnection::list(std::string_view folder, ListingBudget& budget) const {
    LIBSSH2_SESSION* raw = sftp_->session();
    // Declared before the handle, so it is destroyed after it: closing the folder still runs under
    // the limited time-out, and the previous one returns last.
    TimeoutGuard timeout(raw);
    const auto step_deadline = clock::now() + STEP_TIME;
    timeout.limit(budget, step_deadline);
    LIBSSH2_SFTP_HANDLE* raw_handle =
        libssh2_sftp_open_ex(sftp_->get(), folder.data(), unsigned(folder.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!raw_handle) throw sftp_error(raw, sftp_->get());
    SftpHandle handle(sftp_, raw_handle);
    std::vector<char> name(NAME_BUFFER);
    std::vector<SftpEntry> entries;
    for (;;) {
        // Set again for each entry, as the time-out applies to one call. If opening took 4
        // seconds, the first read gets no more than 26.
        timeout.limit(budget, step_deadline);
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        int length = libssh2_sftp_readdir_ex(handle.get(), name.data(), name.size(), nullptr, 0, &attributes);
        if (length < 0) throw sftp_error(raw, sftp_->get());
        if (length == 0) break;
        // Charged before "." and ".." are dropped, so those two names count towards the budget as
        // well.
        budget.consume(static_cast<std::uint64_t>(length));
        std::string entry_name(name.data(), static_cast<std::size_t>(length));
        if (entry_name == "." || entry_name == "..") continue;
        entries.push_back(SftpEntry{std::move(entry_name), attributes});
    }
    budget.remaining(step_deadline);
    return entries;
}

// Uses the budget for its time only and charges nothing to it, which is why it can take it as
// const.
LIBSSH2_SFTP_ATTRIBUTES SftpConnection::listing_metadata(const ListingBudget& budget, std::string_view path) const {
    const auto step_deadline = clock::now() + STEP_TIME;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    {
        TimeoutGuard timeout(sftp_->session());
        timeout.limit(budget, step_deadline);
        attributes = lstat(*sftp_, path);
    }
    budget.remaining(step_deadline);
    return attributes;
}

std::shared_ptr<SftpRemoteSource> SftpConnection::into_remote(std::string root) && {
    return std::make_shared<SftpRemoteSource>(std::move(root), std::move(*this));
}

SftpSession SftpConnection::into_session() && {
    // The channel is released before the session leaves, since it runs on that session's link.
    sftp_.reset();
    return std::move(session_);
}

// ---- SftpRemoteSource ------------------------------------------------------------------

SftpRemoteSource::SftpRemoteSource(std::string root, SftpConnection connection)
    : root_(std::move(root)), connection_(std::make_unique<SftpConnection>(std::move(connection))) {}

SftpRemoteSource::~SftpRemoteSource() = default;

const std::string& SftpRemoteSource::root() const { return root_; }
// The reference leads into the current connection, which reconnect destroys, so it must not be
// kept across a reconnect. The same holds for the view returned by secret.
const SourceConfig& SftpRemoteSource::config() const { return connection_->session().config(); }
std::string_view SftpRemoteSource::secret() const { return connection_->session().secret(); }

// Guards replacement and other changes: with_connection lends out a reference to the connection,
// and swapping it during such a call would leave that reference dangling.
SftpConnection& SftpRemoteSource::exclusive() {
    if (borrows_ != 0) throw Error("The SFTP connection is still in use");
    return *connection_;
}

SftpHandle SftpRemoteSource::open(const Item& item) const {
    return with_connection([&](const SftpConnection& connection) {
        const std::string path = join(root_, item.path);
        LIBSSH2_SFTP_ATTRIBUTES attributes = lstat(connection.sftp(), path);
        // A file that has grown is accepted: listed at 100 bytes and now 150, it is opened and the
        // reader stops at 100. A path that has become a symbolic link is refused, because lstat
        // reports the link.
        if (!has(attributes, LIBSSH2_SFTP_ATTR_SIZE) || !is_type(attributes, LIBSSH2_SFTP_S_IFREG) ||
            attributes.filesize < item.size)
            throw Error(std::string(i18n::text("SFTP-файл укоротился или изменил тип; копию нужно запустить заново",
                                               "The SFTP file shrank or changed type. Start the backup again")));
        LIBSSH2_SFTP_HANDLE* raw = libssh2_sftp_open_ex(connection.sftp().get(), path.data(), unsigned(path.size()),
                                                        LIBSSH2_FXF_READ, 0644, LIBSSH2_SFTP_OPENFILE);
        if (!raw) throw sftp_error(connection.sftp().session(), connection.sftp().get());
        // The handle shares ownership of the channel, so the channel outlives the file opened on
        // it.
        return SftpHandle(connection.channel(), raw);
    });
}

void SftpRemoteSource::reconnect() {
    // The new connection is built while the current one is borrowed, because its configuration and
    // secret are read from there. Any error up to here leaves the current connection in use.
    std::unique_ptr<SftpConnection> fresh = with_connection([&](const SftpConnection& current) {
        const SftpSession& session = current.session();
        auto next = std::make_unique<SftpConnection>(SftpConnection::open(session.config(), session.secret()));
        if (sftp_root(next->sftp(), session.config().root) != root_) throw root_changed();
        return next;
    });
    // Has to stand outside the call above, whose borrow must have ended before the connection may
    // be swapped.
    exclusive();
    std::swap(connection_, fresh);
    // The old connection goes only now, once the new one is in place.
    fresh.reset();
}

void SftpRemoteSource::watch_cancellation() { exclusive().session().watch_cancellation(); }

void SftpRemoteSource::visit_files(const RemoteVisitor& visitor, std::string_view prefix) {
    std::uint64_t files = 0;
    std::uint64_t entries = 0;
    // The walk reports paths relative to the root, and this goes in front of them: with prefix
    // "srv", "a/b.txt" becomes "srv/a/b.txt".
    const std::string base = prefix.empty() ? std::string() : std::string(prefix) + "/";
    RemoteVisitor counting = [&](const RemoteEntry& entry) {
        if (auto* file = std::get_if<RemoteEntry::File>(&entry.value)) {
            // Files and skipped entries count towards one common limit, tested before the visitor
            // sees the entry. Finished folders are passed on uncounted.
            if (++entries > MAX_ENTRIES) throw Error("File count limit exceeded");
            ++files;
            if (base.empty()) return visitor(entry);
            Item item = file->item;
            item.path = base + item.path;
            return visitor(RemoteEntry{RemoteEntry::File{std::move(item)}});
        }
        if (auto* skipped = std::get_if<RemoteEntry::Skipped>(&entry.value)) {
            if (++entries > MAX_ENTRIES) throw Error("File count limit exceeded");
            if (base.empty()) return visitor(entry);
            return visitor(RemoteEntry{RemoteEntry::Skipped{base + skipped->path}});
        }
        visitor(entry);
    };
    ListingBudget budget;
    remote_walk(*this, {}, 0, budget, counting);
    // Only files count here, so a tree holding nothing but links and special files fails too,
    // after the visitor has been told of them.
    if (files == 0) throw Error("No regular files found; empty snapshots are not published");
}

// Retries cover the opening only; once the reader exists it handles dropped links itself. The
// source must be owned by a shared_ptr, as into_remote makes it, because the reader keeps it alive
// through shared_from_this.
std::unique_ptr<io::Source> SftpRemoteSource::open_reader(const Item& item) {
    unsigned attempt = 0;
    SftpHandle file = retry::run(i18n::text("Открытие SFTP-файла", "Opening SFTP file"), [&] {
        if (++attempt > 1) reconnect();
        return open(item);
    });
    return std::make_unique<RemoteReader>(item, shared_from_this(), std::move(file));
}

// Tells a changed size or time, which gives false, from a path that is no longer a regular file or
// lacks those values, which throws. A size that only grew counts as changed too.
bool SftpRemoteSource::unchanged(const Item& item) {
    unsigned attempt = 0;
    const std::string path = join(root_, item.path);
    LIBSSH2_SFTP_ATTRIBUTES attributes = retry::run(i18n::text("Проверка SFTP-файла", "Checking SFTP file"), [&] {
        if (++attempt > 1) reconnect();
        return with_connection([&](const SftpConnection& connection) { return lstat(connection.sftp(), path); });
    });
    if (!is_type(attributes, LIBSSH2_SFTP_S_IFREG)) throw Error("Source type changed");
    if (!has(attributes, LIBSSH2_SFTP_ATTR_SIZE)) throw Error("Missing size");
    if (!has(attributes, LIBSSH2_SFTP_ATTR_ACMODTIME)) throw Error("Missing mtime");
    return attributes.filesize == item.size && static_cast<std::uint64_t>(attributes.mtime) == item.modified;
}

bool SftpRemoteSource::matches_after_read(const Item& item, std::span<const std::uint8_t> digest) {
    // The cheap test comes first; the whole file is read again only when size or time differ. A
    // log listed at 100 bytes and now 150 long still passes if its first 100 bytes hash the same.
    if (unchanged(item)) return true;
    // The time moved: the file still counts as the archived one when its
    // listed bytes read again to the same digest.
    auto tracker = transfer::Transfer::start(
        std::string(i18n::text("Проверка изменившегося SFTP-файла", "Checking changed SFTP file")), item.path,
        item.size, 0, 0);
    auto reader = open_reader(item);
    Sha256 hash;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t done = 0;
    while (done < item.size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), item.size - done));
        std::size_t n = reader->read(io::MutableBytes(buffer.data(), want));
        if (n == 0) break;
        hash.update(buffer.data(), n);
        done += n;
        tracker.advance(done);
    }
    if (done != item.size) return false;
    auto fresh = hash.finish();
    // The sizes are compared first because std::equal reads as many bytes from `digest` as `fresh`
    // has.
    if (digest.size() != fresh.size() || !std::equal(fresh.begin(), fresh.end(), digest.begin())) return false;
    tracker.complete();
    return true;
}

// ---- The walk ----------------------------------------------------------------------

void remote_walk(SftpRemoteSource& source, std::string_view relative, int depth, ListingBudget& budget,
                 const RemoteVisitor& visitor) {
    // The root is depth 0, so folders at depth MAX_DEPTH are still listed and the next level down
    // is refused.
    if (depth > MAX_DEPTH) throw Error("Directory nesting limit exceeded");
    const std::string folder = join(source.root(), relative);

    auto [entries, charged] = with_context(
        i18n::text("Не удалось открыть папку SFTP", "Could not open the SFTP folder"), [&] {
            return list_request(source, budget, [&](const SftpConnection& connection, ListingBudget& copy) {
                // Looked at again in the same attempt that lists it, since the folder was found
                // earlier and may have been replaced by a link or a file. The root, at depth 0, is
                // not tested this way.
                if (depth > 0 && !is_type(connection.listing_metadata(copy, folder), LIBSSH2_SFTP_S_IFDIR))
                    throw Error(i18n::format("Папка SFTP изменилась во время обхода: {}",
                                             "SFTP folder changed during traversal: {}", relative));
                std::vector<SftpEntry> listed = connection.list(folder, copy);
                return std::pair{std::move(listed), copy};
            });
        });
    // Takes over the charges of the attempt that succeeded; those of failed attempts went with
    // their copies.
    budget = charged;

    std::vector<std::string> subfolders;
    for (const SftpEntry& entry : entries) {
        budget.remaining(budget.deadline);
        const std::string& name = entry.name;
        // Tested before the other checks, so that the messages below only ever contain valid text.
        if (!text::is_utf8(name)) throw Error("Invalid server filename");
        // A name stands for one entry of this folder; with a separator in it, the joined path
        // would lead somewhere else.
        if (name.find_first_of("/\\") != std::string::npos) throw Error(fmt::format("Invalid server filename: {}", name));
        validate_archive_path(name);
        const std::string path = child_path(relative, name);
        // Listing has already charged the name, so only the part before it is added. For "c.txt"
        // in "a/b" the path has 9 bytes and the name 5, which charges 4 for "a/b/".
        budget.consume_path_prefix(path.size() - name.size());

        LIBSSH2_SFTP_ATTRIBUTES attributes = entry.attributes;
        if (is_type(attributes, LIBSSH2_SFTP_S_IFDIR)) {
            // Kept for later, so that all files of this folder are reported before any subfolder
            // is entered.
            subfolders.push_back(path);
            continue;
        }
        // When the listing already gave type, size and time, the entry needs no request of its
        // own. Otherwise, links included, it is looked up singly below.
        const bool settled = is_type(attributes, LIBSSH2_SFTP_S_IFREG) && has(attributes, LIBSSH2_SFTP_ATTR_SIZE) &&
                             has(attributes, LIBSSH2_SFTP_ATTR_ACMODTIME);
        if (!settled) {
            const std::string full = join(folder, name);
            attributes = list_request(source, budget, [&](const SftpConnection& connection, ListingBudget& copy) {
                return connection.listing_metadata(copy, full);
            });
            // Links are reported and left alone, whatever they point to, so the walk cannot leave
            // the root or run in circles through them.
            if (is_type(attributes, LIBSSH2_SFTP_S_IFLNK)) {
                transfer::skipped(path, i18n::text("Символическая ссылка", "Symbolic link"));
                visitor(RemoteEntry{RemoteEntry::Skipped{path}});
                continue;
            }
            if (is_type(attributes, LIBSSH2_SFTP_S_IFDIR)) {
                subfolders.push_back(path);
                continue;
            }
            if (!is_type(attributes, LIBSSH2_SFTP_S_IFREG)) {
                transfer::skipped(path, i18n::text("Специальный файл или неизвестный тип SFTP",
                                                   "Special file or unknown SFTP file type"));
                visitor(RemoteEntry{RemoteEntry::Skipped{path}});
                continue;
            }
        }
        // Matters for entries looked up singly: a regular file whose size or time the server still
        // withholds stops the walk, as later checks compare both.
        if (!has(attributes, LIBSSH2_SFTP_ATTR_SIZE)) throw Error("Missing size");
        if (!has(attributes, LIBSSH2_SFTP_ATTR_ACMODTIME)) throw Error("Missing mtime");
        Item item{path, static_cast<std::uint64_t>(attributes.filesize), static_cast<std::uint64_t>(attributes.mtime)};
        // The visitor may do long work with the file, and its time is added back to the deadline.
        // If it takes 5 minutes, the walk may end 5 minutes later.
        budget.deadline += timed(visitor, RemoteEntry{RemoteEntry::File{std::move(item)}});
    }
    // Marks the end of this folder's own entries; its subfolders come after it and send marks of
    // their own.
    budget.deadline += timed(visitor, RemoteEntry{RemoteEntry::DirectoryDone{}});

    // The same budget goes down by reference, so names, paths and time are limited for the whole
    // tree rather than per folder.
    for (const std::string& subfolder : subfolders) remote_walk(source, subfolder, depth + 1, budget, visitor);
    budget.remaining(budget.deadline);
}

// ---- Folder browser ----------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> list_subfolders(const SftpConnection& connection,
                                                                  const std::optional<std::string>& path) {
    if (path) check_folder(*path);
    // Held in a variable until the function returns, so the socket stays registered through both
    // resolving and listing.
    const std::optional<cancel::SocketWatch> watch =
        cancel::SocketWatch::register_socket(connection.session().ssh().socket);

    const auto deadline = clock::now() + STEP_TIME;
    ListingBudget budget(STEP_TIME);
    std::string canonical;
    // The error is kept aside so that the time check after the block runs first: when time has run
    // out, that is what gets reported, not the failure it led to.
    std::optional<Error> failure;
    {
        TimeoutGuard timeout(connection.sftp().session());
        timeout.limit(budget, deadline);
        try {
            // Without a path: the folder the server starts the session in.
            canonical = sftp_root(connection.sftp(), path ? std::string_view(*path) : std::string_view("."));
        } catch (const Error& error) {
            failure = error;
        }
    }
    budget.remaining(deadline);
    if (failure) throw *failure;
    if (!text::is_utf8(canonical))
        throw Error(std::string(i18n::text("Путь SFTP не в UTF-8", "The SFTP path is not UTF-8")));

    std::vector<SftpEntry> entries = with_context(
        i18n::text("Не удалось прочитать папку SFTP", "Could not read the SFTP folder"),
        [&] { return connection.list(canonical, budget); });
    // The server's answer has to pass the same rule as an entered path, since it may be handed
    // back as the root later.
    check_folder(canonical);
    std::vector<std::string> directories;
    // Goes by the attributes in the listing alone, so links to folders, and entries sent without
    // permissions, are left out.
    for (SftpEntry& entry : entries)
        if (is_type(entry.attributes, LIBSSH2_SFTP_S_IFDIR)) directories.push_back(std::move(entry.name));
    return {std::move(canonical), std::move(directories)};
}

// ---- Entry points ------------------------------------------------------------------

std::shared_ptr<SftpRemoteSource> connect_remote(const SourceConfig& config, std::string_view secret) {
    // Each attempt starts with a new sign-in, and a failed one drops its connection on the way
    // out, so nothing carries over between them.
    return retry::run(connecting_label(), [&] {
        SftpConnection connection = SftpConnection::open(config, secret);
        std::string canonical = sftp_root(connection.sftp(), config.root);
        return std::move(connection).into_remote(std::move(canonical));
    });
}

// The checks run before any connection is made, so a bad configuration fails at once and is not
// retried. Unlike connect_remote, this refuses to connect without a stored host key.
std::shared_ptr<SftpRemoteSource> connect_backup(const SourceConfig& config, std::string_view secret) {
    config.validate_parallel_downloads();
    validate_remote_path(config.root);
    if (config.host_key.empty()) throw Error("Confirm the server fingerprint first");
    return connect_remote(config, secret);
}

std::string download_phase() { return std::string(i18n::text("Загрузка SFTP", "Downloading over SFTP")); }

void check_sftp(const SourceConfig& config, std::string_view secret) {
    SshConnection ssh = connect_ssh(config.host, config.port, config.username, config.host_key, secret, config.auth);
    // Declared after `ssh`, so the channel is released before the link it runs on.
    std::shared_ptr<SftpChannel> channel = open_channel(ssh);
    // The resolved path is dropped: the check passes if the root resolves at all, and otherwise
    // the error goes to the caller after this single attempt.
    sftp_root(*channel, config.root);
}

}  // namespace wick_core::source
