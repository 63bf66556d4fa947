// The digests of a plain archive's members, read back from the file where
// each member's data lies and hashed on worker threads while the caller goes
// on: the strict reader walks the headers meanwhile, and the writer queues
// each member as soon as it is written (a large one as it starts, to be read
// behind the copy), so that its verification overlaps the writing. Only
// what the file holds is hashed, never what was meant to be written.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wick_core/cancel.hpp"
#include "wick_core/error.hpp"
#include "wick_core/i18n.hpp"

namespace wick_core::snapshot {

// "Truncated archive file: {path}" under the sentence that tells the user
// the copy is damaged and what to do.
Error truncated_member(std::string_view path);

// Failures keep the order of the archive: the one of the earliest member that
// counts wins, and it comes before any failure the caller meets further on.
// A member queued ahead of the strict walk (`counted` false) counts only once
// the walk claims it, so that a member the walk does not find where it was
// queued never fails the verification; the walk reads such data itself.
//
// Memory: one read buffer per worker and a digest per member. All calls come
// from one thread (the one that owns the object); the workers stop with it,
// and in the job's cancellation scope of that thread they check for a stop
// before each read.
class MemberHashes {
public:
    static constexpr std::size_t READ_SIZE = 1 << 20;
    static constexpr unsigned MAX_WORKERS = 8;

    // Reads through `fd`, which is owned when `owned` (closed on
    // destruction) and otherwise must stay open as long as the object, on up
    // to `max_workers` threads (never more than the machine has cores).
    explicit MemberHashes(int fd, bool owned = false, unsigned max_workers = MAX_WORKERS);
    // Stops the workers (a member being hashed is left at its next read) and
    // waits for them.
    ~MemberHashes();
    MemberHashes(const MemberHashes&) = delete;
    MemberHashes& operator=(const MemberHashes&) = delete;

    // Queues the member whose data (`size` bytes) lies at `offset`; returns
    // its number (members are numbered in the order queued). A member that
    // counts and failed already ends the walk with its failure.
    std::size_t add(std::uint64_t offset, std::uint64_t size, std::string path, bool counted = true);
    // Queues, not counted, a member that is still being written: `reached`
    // tells how far the file has been written from its start, and the data
    // is read only behind it. `reached` must outlive this object.
    std::size_t add_following(std::uint64_t offset, std::uint64_t size, std::string path,
                              const std::atomic<std::uint64_t>& reached);
    // When member `number` was queued for exactly this place and path, it
    // counts from now on (a failure of its own already ends the walk) and
    // true is returned; otherwise false and nothing changes.
    bool claim(std::size_t number, std::uint64_t offset, std::uint64_t size, const std::string& path);
    // Members queued so far.
    std::size_t size() const { return jobs_.size(); }
    // Whether `fd` is open on the same file as the one read here.
    bool same_file(int fd) const;

    // Waits for every member that counts; throws the first failure in
    // archive order, else returns the digests by member number (empty for
    // members that do not count).
    std::vector<std::string> finish();
    // For a caller that failed further on: waits for the members that count
    // and throws the failure of one of them, which came first.
    void rethrow_earlier() { wait_counted(); }

private:
    struct Job {
        std::uint64_t offset;
        std::uint64_t size;
        std::string path;
        bool counted = false;
        const std::atomic<std::uint64_t>* reached = nullptr;
        bool done = false;
        std::exception_ptr failure;
    };

    void start_worker();
    void wait_counted();
    void note_failure(std::size_t number);
    void run();
    std::string hash(const Job& job, std::vector<std::uint8_t>& buffer);

    const int fd_;
    const bool owned_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    const std::optional<cancel::Cancellation> handle_;
    const i18n::Language language_;
    unsigned workers_ = 1;
    std::vector<std::thread> threads_;  // touched by the owning thread only

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::vector<Job> jobs_;  // grows under the mutex; a job's place and path never change
    std::vector<std::string> digests_;
    std::size_t next_ = 0, idle_ = 0;
    std::size_t counted_pending_ = 0;  // members that count and are not done
    std::optional<std::size_t> failed_;  // earliest member that counts and failed
    std::atomic<bool> abandoned_ = false;
};

}  // namespace wick_core::snapshot
