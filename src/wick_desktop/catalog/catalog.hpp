// The application state of the desktop services and the catalog it guards.
//
// The user interface opens the state once (`open_app_state`, in
// state_opening.hpp) and shares it with every background operation. The
// state holds the data root, the single-operation lock, the one read-write
// catalog connection behind a mutex, the desktop services' lock file and the
// start-up recovery flags. Every service includes this file, so it includes
// none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wick_core/error.hpp"
#include "wick_core/sftp/sftp.hpp"
#include "wick_desktop/catalog/progress_record.hpp"
#include "wick_desktop/catalog/sqlite.hpp"

namespace wick_desktop {

namespace credentials {
class Store;
}
struct RemoteFolderSession;
struct ReusableSession;

// The schema version this build writes; a higher one is refused.
inline constexpr std::int64_t CATALOG_VERSION = 3;

// The error of a guarded value whose earlier holder failed inside.
class Poisoned final : public wick_core::Cause {
public:
    std::string message() const override { return "poisoned lock: another task failed inside"; }
};

// A value behind a mutex that remembers a failure inside. C++ mutexes do not
// poison, so `with` marks the value when the call it runs ends by anything but
// a wick_core::Error (an ordinary, reported failure whose effects the caller
// rolled back): an unexpected exception may have left the value half-changed,
// and from then on every `with` fails with `Poisoned` and changes nothing.
// Safe to call from any thread.
template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class F>
    decltype(auto) with(F&& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_) throw wick_core::Error::make<Poisoned>();
        try {
            return std::forward<F>(call)(value_);
        } catch (const wick_core::Error&) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }
    // Marks the value as left half-changed (for tests of the poison texts).
    void poison() {
        std::lock_guard<std::mutex> lock(mutex_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

// The single-operation lock: one permit, only ever taken without waiting.
class OperationLock {
public:
    // Held while alive; releases the permit on every path.
    class Permit {
    public:
        Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (lock_) lock_->held_.store(false, std::memory_order_release);
        }

    private:
        friend class OperationLock;
        explicit Permit(OperationLock* lock) : lock_(lock) {}
        OperationLock* lock_;
    };

    // The permit, or none when another operation holds it. Any thread.
    std::optional<Permit> try_acquire() {
        bool expected = false;
        if (!held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return Permit(this);
    }

private:
    std::atomic<bool> held_{false};
};

// An open file descriptor holding an advisory lock; closed (and so unlocked)
// when the value goes away.
class LockFile {
public:
    explicit LockFile(int fd) : fd_(fd) {}
    LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();
    int fd() const { return fd_; }

private:
    int fd_;
};

// The service state. Never copied; shared by reference count.
struct AppState {
    std::filesystem::path root;  // canonical data root
    OperationLock operation_lock;
    Guarded<sqlite::Connection> catalog;
    // The running backup's live progress; taken only after the catalog
    // mutex is released.
    Guarded<std::optional<BackupProgress>> progress;
    // An SFTP connection a project save kept (project id, session) for that
    // project's next backup.
    LockFile lock_file;  // `desktop-catalog.lock`, held for the state's life
    // The credential store; never called under the catalog mutex.
    std::shared_ptr<credentials::Store> credentials;
    bool allow_local_sources = false;
    // The project form's folder-browsing session (at most one), and an SFTP
    // connection a project save kept for that project's next backup. Both
    // mutexes are held only for bookkeeping, never during network work.
    Guarded<std::shared_ptr<RemoteFolderSession>> folder_session;
    Guarded<std::shared_ptr<ReusableSession>> reusable_session;
    std::atomic<bool> recovery_planned{false};
    std::atomic<bool> recovery_complete{false};

    AppState(std::filesystem::path root, sqlite::Connection connection, LockFile lock,
             std::shared_ptr<credentials::Store> store)
        : root(std::move(root)),
          catalog(std::move(connection)),
          lock_file(std::move(lock)),
          credentials(std::move(store)) {}

    bool startup_recovery_complete() const { return recovery_complete.load(std::memory_order_acquire); }
};

// Opens the lock file `path` (created 0666 before the umask, never
// truncated, never written) and takes a whole-file advisory lock, shared or
// exclusive, without waiting. A held lock fails with "Another instance of
// Пелко is using this catalog" above the system error; the descriptor is
// closed then. An open failure is the I/O error.
LockFile lock_file(const std::filesystem::path& path, bool exclusive);

// Opens `desktop-catalog.lock` in `data_root` (created 0666 before the umask,
// never truncated) and locks it exclusively without waiting. A held lock
// fails with "Another instance of Пелко is using this catalog" above the
// system error; the descriptor is closed then.
LockFile lock_catalog(const std::filesystem::path& data_root);

// Opens the catalog file of `data_root` in `mode`; no pragma and no schema
// work (a read-write connection gets them from `migrate`).
sqlite::Connection open_catalog(const std::filesystem::path& data_root, sqlite::Mode mode);

// What a service operation called by the user interface gives back: its
// value, or a ready-to-show message in the caller's language.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string message) { return Result(std::nullopt, std::move(message)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The message; empty on success.
    const std::string& error() const { return error_; }

private:
    Result(std::nullopt_t, std::string message) : error_(std::move(message)) {}
    std::optional<T> value_;
    std::string error_;
};

// The value of a service operation without one.
struct Done {
    friend bool operator==(Done, Done) = default;
};

// The message of a failed service operation: the chain joined by ": ".
std::string err(const wick_core::Error& error);
// The message of a failed engine operation: the fixed disk-full text when a
// cause is out of space or over quota, else the chain.
std::string core_err(const wick_core::Error& error);
// The current time in whole Unix seconds; 0 before 1970.
std::uint64_t now();

// Runs `call`; a wick_core::Error it throws becomes its `err` text.
template <class F>
auto answer(F&& call) -> Result<std::invoke_result_t<F&>> {
    try {
        return Result<std::invoke_result_t<F&>>(call());
    } catch (const wick_core::Error& error) {
        return Result<std::invoke_result_t<F&>>::failure(err(error));
    }
}

}  // namespace wick_desktop
