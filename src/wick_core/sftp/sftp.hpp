// SFTP sources: the session kept with its description and secret, the
// connection with its SFTP channel, the remote source of a backup, the
// depth-first listing walk, the resumable reader and the folder listing of
// the remote folder browser. The live source above every kind wraps these
// into a backup source; nothing here knows of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wick_core/io.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/source/item.hpp"
#include "wick_core/sftp/ssh.hpp"

namespace wick_core::source {

// One entry of a folder as the server listed it: the name (bytes, not a
// path) and its attributes, each field present only when the server sent it.
struct SftpEntry {
    std::string name;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
};

// An open SFTP file or folder handle; it holds its channel, so the channel
// and the session outlive it. Closed when the value goes away.
class SftpHandle {
public:
    SftpHandle() = default;
    SftpHandle(std::shared_ptr<SftpChannel> channel, LIBSSH2_SFTP_HANDLE* handle) noexcept
        : channel_(std::move(channel)), handle_(handle) {}
    SftpHandle(SftpHandle&& other) noexcept;
    SftpHandle& operator=(SftpHandle&& other) noexcept;
    SftpHandle(const SftpHandle&) = delete;
    SftpHandle& operator=(const SftpHandle&) = delete;
    ~SftpHandle();

    LIBSSH2_SFTP_HANDLE* get() const noexcept { return handle_; }
    const std::shared_ptr<SftpChannel>& channel() const noexcept { return channel_; }

private:
    void close() noexcept;
    std::shared_ptr<SftpChannel> channel_;
    LIBSSH2_SFTP_HANDLE* handle_ = nullptr;
};

class SftpRemoteSource;

// An SSH link together with the description and the secret it was opened
// with, so that it can be reopened, compared with a project's description and
// turned into a backup source. Move-only.
class SftpSession {
public:
    SftpSession(SourceConfig config, SecretString secret, SshConnection ssh);
    SftpSession(SftpSession&&) noexcept;
    SftpSession& operator=(SftpSession&&) noexcept;
    ~SftpSession();

    // The signed-in link of the description (`connect_ssh`), kept with a copy
    // of the description and of the secret.
    static SftpSession open(const SourceConfig& config, std::string_view secret);

    // Whether a backup of `config` may use this link: kind "sftp" and the same
    // host, port, user name, host key and sign-in. The secret, the root and
    // the other settings are not compared.
    bool matches(const SourceConfig& config) const;
    // A fresh link from the kept description and secret; the old one is
    // dropped only once the new one exists. A failure changes nothing.
    void reconnect();
    // Ties the link's socket to the calling thread's cancellation handle in
    // place of the previous registration; throws the cancellation error when
    // a stop was already requested.
    void watch_cancellation();

    // Refuses (with "The SFTP root changed after reconnecting") a description
    // that `matches` does not accept; otherwise takes over its
    // parallel_downloads and goes on as `into_remote` with its root.
    std::shared_ptr<SftpRemoteSource> into_configured_remote(const SourceConfig& config) &&;
    // Checks parallel_downloads (1 to 16) and the root (absolute, at most 4096
    // bytes, no NUL) before any network traffic, then opens the SFTP channel
    // and resolves the root under the retry policy, reconnecting before each
    // repetition.
    std::shared_ptr<SftpRemoteSource> into_remote(std::string_view root) &&;

    const SourceConfig& config() const noexcept { return config_; }
    std::string_view secret() const noexcept { return secret_.view(); }
    const SshConnection& ssh() const noexcept { return ssh_; }
    SshConnection& ssh() noexcept { return ssh_; }

private:
    SourceConfig config_;
    SecretString secret_;
    SshConnection ssh_;
};

// A session with an open SFTP channel.
class SftpConnection {
public:
    SftpConnection(SftpSession session, std::shared_ptr<SftpChannel> sftp);
    SftpConnection(SftpConnection&&) noexcept;
    SftpConnection& operator=(SftpConnection&&) noexcept;
    ~SftpConnection();

    // `connect_ssh` with the description and the secret, then the SFTP
    // channel.
    static SftpConnection open(const SourceConfig& config, std::string_view secret);

    // Reads one folder within 30 s and the budget, which is charged one entry
    // per name in place; "." and ".." are charged and dropped. Entries come in
    // the server's order.
    std::vector<SftpEntry> list(std::string_view folder, ListingBudget& budget) const;
    // The attributes of `path` without following links, within 30 s and the
    // budget's time (nothing is charged).
    LIBSSH2_SFTP_ATTRIBUTES listing_metadata(const ListingBudget& budget, std::string_view path) const;

    // The backup source over this connection with its canonical root.
    std::shared_ptr<SftpRemoteSource> into_remote(std::string root) &&;
    // Gives up the SFTP channel and hands back the session.
    SftpSession into_session() &&;

    const SftpSession& session() const noexcept { return session_; }
    SftpSession& session() noexcept { return session_; }
    const SftpChannel& sftp() const noexcept { return *sftp_; }
    const std::shared_ptr<SftpChannel>& channel() const noexcept { return sftp_; }

private:
    SftpSession session_;
    std::shared_ptr<SftpChannel> sftp_;
};

// The connected SFTP backup source of a live source. Used by one thread
// at a time; reading operations borrow the connection, a reconnection
// replaces it between borrows and keeps the canonical root or fails.
class SftpRemoteSource : public std::enable_shared_from_this<SftpRemoteSource> {
public:
    SftpRemoteSource(std::string root, SftpConnection connection);
    SftpRemoteSource(const SftpRemoteSource&) = delete;
    SftpRemoteSource& operator=(const SftpRemoteSource&) = delete;
    ~SftpRemoteSource();

    // The canonical root; never changes.
    const std::string& root() const;
    // The description of the session (its parallel_downloads sets the lanes).
    const SourceConfig& config() const;
    // The secret the session was opened with.
    std::string_view secret() const;

    // Walks the whole tree with a fresh listing budget through the counting
    // visitor (more than 100000 files and skipped entries end the walk with
    // "File count limit exceeded"); fails with "No regular files found; empty
    // snapshots are not published" when no file was counted. With a prefix
    // (a bundle's "site"), every reported path is put below it.
    void visit_files(const RemoteVisitor& visitor, std::string_view prefix = {});

    // The retried open of a backup's read: a resumable reader of the item.
    std::unique_ptr<io::Source> open_reader(const Item& item);
    // The retried check whether the item stayed the same.
    bool unchanged(const Item& item);
    // After the item was read whole with `digest`: `unchanged`, or else (its
    // time moved) whether its listed bytes read again to the same digest.
    bool matches_after_read(const Item& item, std::span<const std::uint8_t> digest);

    // Opens the item's file for reading; refuses a file that is no longer a
    // regular file or is shorter than listed.
    SftpHandle open(const Item& item) const;
    // A fresh connection from the session's description and secret, whose
    // root must resolve to the same canonical path; it replaces the old one,
    // which is kept on any failure.
    void reconnect();
    // Ties the link's socket to the calling thread's cancellation handle in
    // place of the previous registration.
    void watch_cancellation();

    // Runs `call` with the connection under a shared borrow.
    template <class F>
    decltype(auto) with_connection(F&& call) const {
        Borrow borrow(*this);
        return std::forward<F>(call)(static_cast<const SftpConnection&>(*connection_));
    }

private:
    class Borrow {
    public:
        explicit Borrow(const SftpRemoteSource& source) : source_(source) { ++source_.borrows_; }
        ~Borrow() { --source_.borrows_; }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;

    private:
        const SftpRemoteSource& source_;
    };
    // The exclusive borrow: refused while a shared one is held.
    SftpConnection& exclusive();

    std::string root_;
    std::unique_ptr<SftpConnection> connection_;
    mutable unsigned borrows_ = 0;
};

// Walks the folder `relative` (empty: the root) at `depth` below the root,
// depth-first within `budget`: a folder's files and skipped entries, then its
// `DirectoryDone`, then its subfolders in the server's order. Failed listing
// steps are repeated after reconnecting. The visitor's time on files and
// folder ends is given back to the budget's deadline.
void remote_walk(SftpRemoteSource& source, std::string_view relative, int depth, ListingBudget& budget,
                 const RemoteVisitor& visitor);

// The rule of a server folder path: not empty, at most 4096 bytes, absolute,
// no NUL. Refuses any other with "Choose a folder on the server or enter an
// absolute path".
void check_folder(std::string_view path);

// The refusal of a connection whose root resolves elsewhere than before.
Error root_changed();

// The subfolders of `path` for the remote folder browser (none: the folder the session starts in), within
// 30 s: the canonical path and the names of its subfolders in the server's
// order; symbolic links are not offered.
std::pair<std::string, std::vector<std::string>> list_subfolders(const SftpConnection& connection,
                                                                  const std::optional<std::string>& path);

// Connects, opens the SFTP channel and resolves the description's root,
// under the retry policy.
std::shared_ptr<SftpRemoteSource> connect_remote(const SourceConfig& config, std::string_view secret);
// The backup's connection: the description's checks (parallel downloads 1
// to 16, the root, "Confirm the server fingerprint first" without a host
// key), then `connect_remote`.
std::shared_ptr<SftpRemoteSource> connect_backup(const SourceConfig& config, std::string_view secret);

// The progress phase of downloading a file over SFTP, in the thread's
// language.
std::string download_phase();

// The SFTP arm of the connection test.
void check_sftp(const SourceConfig& config, std::string_view secret);

}  // namespace wick_core::source
