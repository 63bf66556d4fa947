/*
 * Hashes archive members on a pool of worker threads that share one descriptor. Callers queue jobs
 * by offset and size and get a number back, which indexes both `jobs_` and `digests_`; `run` takes
 * jobs in that order, hashes outside the mutex and stores the digest or the failure. Only counted
 * jobs matter to the result: `wait_counted` and `finish` wait for them and rethrow the failure
 * with the lowest number. Jobs from `add_following` start uncounted and join the result through
 * `claim`.
 */
#include "wick_core/snapshot/member_hashes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "wick_core/error.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::snapshot {

Error truncated_member(std::string_view path) {
    return Error(fmt::format("Truncated archive file: {}", path))
        .context(std::string(i18n::text(
            "Копия повреждена: файл архива обрезан, часть данных потеряна. Сделайте новую копию, а эту удалите или, "
            "если она не удаляется, уберите из истории",
            "This backup is damaged: its archive file is cut short and part of its data is lost. Make a new backup; "
            "delete this one, or remove it from the list if it cannot be deleted")));
}

// The stop handle and the language are those of the constructing thread, kept here so that `run`
// can enter them on each worker.
MemberHashes::MemberHashes(int fd, bool owned, unsigned max_workers)
    : fd_(fd), owned_(owned), handle_(cancel::Cancellation::current()), language_(i18n::current()) {
    struct stat info {};
    if (::fstat(fd_, &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may give 0, which the clamp raises to 1; with 16 cores and
    // `max_workers` 4 the pool stops at 4 threads.
    workers_ = std::clamp(cores, 1u, std::max(max_workers, 1u));
}

MemberHashes::~MemberHashes() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    work_.notify_all();
    // Workers read from `fd_`, so they must be gone before it is closed. A worker in the middle of
    // a member sees `abandoned_` before its next read.
    for (auto& thread : threads_) thread.join();
    if (owned_) ::close(fd_);
}

bool MemberHashes::same_file(int fd) const {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

void MemberHashes::start_worker() {
    bool idle;
    {
        std::lock_guard lock(mutex_);
        idle = idle_ > 0;
    }
    // A waiting worker can take the job; a new thread starts only when none waits and the limit is
    // not reached.
    if (idle || threads_.size() >= workers_) return;
    try {
        threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        if (threads_.empty()) throw;  // without a worker nothing would be hashed
    }
}

std::size_t MemberHashes::add(std::uint64_t offset, std::uint64_t size, std::string path, bool counted) {
    start_worker();
    std::size_t number;
    {
        std::lock_guard lock(mutex_);
        // An earlier failure surfaces here, so a caller still queueing stops without having to
        // reach `wait_counted`.
        if (failed_) std::rethrow_exception(jobs_[*failed_].failure);
        number = jobs_.size();
        jobs_.push_back(Job{offset, size, std::move(path), counted});
        digests_.emplace_back();
        if (counted) ++counted_pending_;
    }
    work_.notify_one();
    return number;
}

std::size_t MemberHashes::add_following(std::uint64_t offset, std::uint64_t size, std::string path,
                                       const std::atomic<std::uint64_t>& reached) {
    start_worker();
    std::size_t number;
    {
        std::lock_guard lock(mutex_);
        if (failed_) std::rethrow_exception(jobs_[*failed_].failure);
        number = jobs_.size();
        Job job{offset, size, std::move(path), false};
        // The job keeps a pointer to the caller's counter, which must therefore outlive the job's
        // hashing.
        job.reached = &reached;
        jobs_.push_back(std::move(job));
        digests_.emplace_back();
    }
    work_.notify_one();
    return number;
}

bool MemberHashes::claim(std::size_t number, std::uint64_t offset, std::uint64_t size, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (number >= jobs_.size()) return false;
    Job& job = jobs_[number];
    if (job.counted || job.offset != offset || job.size != size || job.path != path) return false;
    job.counted = true;
    // If the job is still open, the worker settles it when it ends. If it has ended, its failure
    // was not noted then, being uncounted, and is noted now.
    if (!job.done) ++counted_pending_;
    else if (job.failure) note_failure(number);
    if (failed_) std::rethrow_exception(jobs_[*failed_].failure);
    return true;
}

void MemberHashes::note_failure(std::size_t number) {
    // Workers finish in any order: if member 7 fails and then member 3, `failed_` goes from 7 to 3
    // and the earlier member's error is the one reported.
    if (!failed_ || number < *failed_) failed_ = number;
}

void MemberHashes::wait_counted() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return counted_pending_ == 0; });
    if (failed_) std::rethrow_exception(jobs_[*failed_].failure);
}

std::vector<std::string> MemberHashes::finish() {
    wait_counted();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = std::move(digests_);
    for (std::size_t i = 0; i < jobs_.size(); ++i)
        if (!jobs_[i].counted) out[i].clear();
    // Uncounted jobs may still be running and will store their digest by number, so the moved-out
    // vector gets its full length back.
    digests_.assign(jobs_.size(), std::string());
    return out;
}

void MemberHashes::run() {
    platform::name_thread("tarnwick-verify");
    std::optional<cancel::Scope> scope;
    if (handle_) scope.emplace(handle_->enter());
    i18n::with_language(language_, [&] {
        std::vector<std::uint8_t> buffer(READ_SIZE);
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            work_.wait(lock, [&] { return abandoned_ || next_ < jobs_.size(); });
            --idle_;
            if (abandoned_) return;
            std::size_t number = next_++;
            std::string digest;
            std::exception_ptr failure;
            // Members after a failed one no longer matter.
            if (!failed_ || number < *failed_) {
                // Copied under the lock, as `add` may grow `jobs_` and `claim` may change the
                // entry while hashing runs unlocked.
                Job copy = jobs_[number];
                lock.unlock();
                try {
                    digest = hash(copy, buffer);
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
            }
            Job& job = jobs_[number];
            job.done = true;
            job.failure = failure;
            digests_[number] = std::move(digest);
            if (job.counted) {
                if (failure) note_failure(number);
                --counted_pending_;
            }
            done_.notify_all();
        }
    });
}

// Reads and hashes one member's data, checking for a stop before each read.
std::string MemberHashes::hash(const Job& job, std::vector<std::uint8_t>& buffer) {
    Sha256 sha;
    std::uint64_t done = 0;
    while (done < job.size) {
        cancel::check();
        if (abandoned_) throw Error("Verification abandoned");
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), job.size - done));
        if (job.reached) {
            const std::uint64_t at = job.offset + done;
            const std::uint64_t end = job.reached->load(std::memory_order_acquire);
            // The data is there only up to `end`: with the next byte at 1500 and `end` at 1800, at
            // most 300 bytes are read; with `end` at 1500 the worker sleeps and looks again.
            if (end <= at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end - at));
        }
        ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(job.offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        if (n == 0) throw truncated_member(job.path);
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    return sha.finish_hex();
}

}  // namespace wick_core::snapshot
