/*
 * Builds a snapshot archive in a temporary file, reads it back to verify it and renames it into
 * place. create_incremental_with_progress drives the work: write_archive lists or walks the
 * source, appends the files in batches, adds the manifest and verifies the result, and
 * make_incremental may then swap it for a smaller layer over a base. Output bundles the writer,
 * its sink and the read-back workers of one archive, which share an atomic count of the bytes
 * written. Small files are hashed on worker threads, so their digests must be collected before the
 * manifest is written.
 */
#include "wick_core/snapshot/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <sodium.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/platform.hpp"
#include "wick_core/retry.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/member_hashes.hpp"
#include "wick_core/snapshot/reader.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/text.hpp"
#include "wick_core/uuid.hpp"

namespace wick_core::snapshot {

namespace fs = std::filesystem;

namespace {

// Starting value of size_estimate. When the source is streamed there is no list yet, and these 16
// KiB are the whole estimate.
constexpr std::uint64_t ESTIMATE_BASE = 16384;

Error size_overflow() {
    return Error(std::string(
        i18n::text("Переполнение размера архива", "The archive size exceeds the supported range")));
}

// The TAR writer's sink over the space-guarded second handle of the file,
// which tells the read-back how far the archive has been written.
class GuardedSink final : public tar::Sink {
public:
    GuardedSink(storage::GuardedFile& file, std::atomic<std::uint64_t>& reached) : file_(file), reached_(reached) {}
    void write(tar::Bytes data) override {
        file_.write_all(data.data(), data.size());
        written_ += data.size();
        // The count is raised only after write_all has returned, so it never runs ahead of the
        // data handed to the file. The release order lets a thread that acquires the count see
        // what came before it.
        reached_.store(written_, std::memory_order_release);
    }
    // What a download lane wrote into its place is there before it says so.
    bool pass(std::uint64_t count) override {
        // These bytes are already in the file through another handle, so nothing is written here.
        // The count must still move, since members placed this way are read back behind it as
        // well.
        file_.pass(count);
        written_ += count;
        reached_.store(written_, std::memory_order_release);
        return true;
    }

private:
    storage::GuardedFile& file_;
    std::atomic<std::uint64_t>& reached_;
    std::uint64_t written_ = 0;
};

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (sodium_init() < 0) throw Error("The random number generator is not available");
    std::string out(6, 'a');
    // The subtraction leaves out the terminating zero of the literal, so the index runs from 0 to
    // 61. Six characters out of 62 give about 56.8 billion suffixes.
    for (char& c : out) c = alphabet[randombytes_uniform(sizeof alphabet - 1)];
    return out;
}

std::uint64_t now_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A negative count cast to an unsigned type would wrap: -1 would be stored as
    // 18446744073709551615.
    if (seconds < 0) throw Error("The system clock reads a time before 1970");
    return static_cast<std::uint64_t>(seconds);
}

std::string phase_for(const source::ItemSource& source, const source::Item& item) {
    if (std::optional<std::string> phase = source.read_phase(item)) return std::move(*phase);
    return std::string(i18n::text("Запись архива", "Writing archive"));
}

std::string archive_path_of(const source::Item& item) {
    try {
        // The encoding is checked before the path rules, and its error is replaced by a fixed
        // message, so a name that is not UTF-8 is reported the same way whatever is wrong with it.
        tar::check_utf8_name(item.path);
    } catch (const Error&) {
        throw Error("Non-UTF-8 filenames are unsupported in MVP");
    }
    source::validate_archive_path(item.path);
    return item.path;
}

int open_for_reading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    return fd;
}

// The open writing state of one temporary archive.
struct Output {
    // Written members are queued for reading back in groups of this many
    // bytes or members. Two workers keep up with the writer; more would only
    // take the cores the writer and its hashing need.
    static constexpr std::uint64_t READ_BACK_STEP = 4 << 20;
    // Empty or tiny members may never add up to READ_BACK_STEP, so their number is limited too.
    static constexpr std::size_t READ_BACK_MEMBERS = 256;
    static constexpr unsigned READ_BACK_WORKERS = 2;
    // A member this large is read back while it is copied, behind the copy,
    // so that its verification does not begin only once it is written.
    static constexpr std::uint64_t FOLLOW_MIN = 16 << 20;

    // How far the file has been written; outlives the readers of `written`.
    std::atomic<std::uint64_t> reached{0};
    TempArchive file;
    storage::GuardedFile guarded;
    // Reads back each member once it is written, while later ones are.
    MemberHashes written;
    // A written member waiting for its read-back. The offset is that of its data, past the
    // headers, and the path is the one in the manifest, without FILES_PREFIX.
    struct Unread {
        std::uint64_t offset;
        std::uint64_t size;
        std::string path;
    };
    std::vector<Unread> unread;  // written, not yet queued for reading back
    std::uint64_t unread_bytes = 0;
    // Members of the current batch begun before the last one begun, and so
    // written whole: they are queued ahead of a member that is followed.
    std::vector<Unread> begun;
    std::set<std::uint64_t> followed;  // data offsets of members queued before the end of their batch
    GuardedSink sink;
    tar::Writer writer;
    // Called just before a member is written, with the offset its data will have. Small members
    // are only noted. A large one first queues those noted before it, which are complete by now,
    // and then itself together with the count it has to wait on. After members of 1 and 2 MiB, one
    // of 20 MiB sends the two off and is then read while it is being copied. The lambda captures
    // this, so an Output has to stay where it was built; its atomic member already rules out
    // copying and moving.
    const Following follow = [this](std::uint64_t offset, std::uint64_t size, const std::string& path) {
        if (size < FOLLOW_MIN) {
            begun.push_back(Unread{offset, size, path});
            return;
        }
        // Members are numbered in the order of the file.
        for (auto& member : begun) {
            followed.insert(member.offset);
            unread_bytes += member.size;
            unread.push_back(std::move(member));
        }
        begun.clear();
        read_back_now();
        written.add_following(offset, size, path, reached);
        followed.insert(offset);
    };
    // Where lanes may place data themselves.
    const Destination destination;

    // Members are initialised in the order of their declaration: file must hold the path before
    // written opens it for reading, and guarded and reached must exist before the sink refers to
    // them. Destruction runs the other way, so the read-back state goes before the count and the
    // file it uses. Reordering the fields would break both.
    Output(TempArchive f, int fd, const fs::path& folder)
        : file(std::move(f)), guarded(fd, folder), written(open_for_reading(file.path()), true, READ_BACK_WORKERS),
          sink(guarded, reached), writer(sink), destination{file.path(), folder} {
        guarded.flush_behind();
    }

    // Queues the members written since the writer stood at `start`, given by
    // archive path and size in order, for reading back. Each was laid out as
    // the TAR writer does: its headers, then the data padded to whole blocks.
    // Members that do not end where the writer stands now are left to the
    // strict walk.
    template <class Members>
    void read_back(std::uint64_t start, const Members& members) {
        begun.clear();  // among `members`
        std::vector<std::uint64_t> offsets;
        // The offsets are worked out again from the sizes alone. A member of 1,000 bytes takes its
        // headers, the data and 24 bytes of padding, so the next one starts 1,024 bytes after the
        // data began.
        std::uint64_t at = start;
        for (const auto& [path, size] : members) {
            at += tar::header_bytes(FILES_PREFIX.size() + path.size());
            offsets.push_back(at);
            at += size + tar::padding(size);
        }
        if (at != writer.position()) return;
        std::size_t i = 0;
        for (const auto& [path, size] : members) {
            const std::uint64_t offset = offsets[i++];
            // A member that follow has already queued is dropped from the set and skipped, so it
            // is not read back twice.
            if (followed.erase(offset) != 0) continue;
            unread_bytes += size;
            unread.push_back(Unread{offset, size, std::string(path)});
        }
        // Small members wait for company, so that the workers wake rarely.
        if (unread_bytes >= READ_BACK_STEP || unread.size() >= READ_BACK_MEMBERS) read_back_now();
    }

    void read_back_now() {
        for (auto& member : unread) written.add(member.offset, member.size, std::move(member.path), false);
        unread.clear();
        unread_bytes = 0;
    }

    // Flushes the finished TAR stream to disk while the strict reader
    // verifies the file (the reader takes what the file holds, not what was
    // written). Both must succeed; a failed flush is reported first.
    void flush_and_verify(std::span<const MemberCheck> checks) {
        // Members still waiting for a full group are queued now, since no later batch will push
        // them out.
        read_back_now();
        std::exception_ptr flush_failure;
        std::thread flusher;
        try {
            flusher = std::thread([&] {
                platform::name_thread("tarnwick-flush");
                try {
                    // An exception that left the thread's function would end the process, so it is
                    // kept and thrown again on the calling thread.
                    guarded.sync_all();
                } catch (...) {
                    flush_failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            guarded.sync_all();  // no thread to spare: one after the other
        }
        std::exception_ptr verify_failure;
        try {
            // A verification failure is held back as well. Leaving here with the flusher still
            // running would destroy a joinable thread, which terminates the program. The join also
            // makes flush_failure readable without a lock.
            inspect_written(file.path(), written, checks);
        } catch (...) {
            verify_failure = std::current_exception();
        }
        if (flusher.joinable()) flusher.join();
        if (flush_failure) std::rethrow_exception(flush_failure);
        if (verify_failure) std::rethrow_exception(verify_failure);
    }
};

}  // namespace

// --- temporary archives ------------------------------------------------------

TempArchive& TempArchive::operator=(TempArchive&& other) noexcept {
    // An empty path means that the object owns no file. The file held so far is removed before the
    // other's path is taken over, and the other is left empty so that its destructor does not
    // remove the file that has changed hands.
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempArchive::~TempArchive() {
    // An archive that was neither published nor moved away is removed here, which is how a failure
    // anywhere in the writing cleans up its file.
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TempArchive::publish(const fs::path& final_path) {
    // Nothing is ever replaced: the rename refuses an existing name.
    int error = platform::rename_exclusive(path_.c_str(), final_path.c_str());
    // The error is a return value, so the unlink cannot disturb it. A refused archive is removed
    // at once, and the path is cleared in both cases because the destructor has nothing left to
    // do.
    if (error != 0) ::unlink(path_.c_str());
    path_.clear();
    if (error != 0) throw os_error(error);
}

// The exclusive create decides whether a name is free, so there is no gap between a check and the
// creation. Only a name already taken leads to another suffix, up to 64 times; other errors end
// the search at once. The descriptor can only write, which is why Output opens the file a second
// time to read it back.
std::pair<TempArchive, int> create_temp_archive(const fs::path& folder, std::string_view id) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path path = folder / (".tarnwick-backup-" + std::string(id) + "-" + random_suffix() + ".tmp");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return {TempArchive(path), fd};
        if (errno != EEXIST) throw os_error(errno);
    }
    throw os_error(EEXIST);
}

// --- lanes ---------------------------------------------------------------------

source::Lanes lanes_for(source::ItemSource& source, std::span<const source::Item> items,
                        const std::function<void(std::string)>& notice) {
    // Only files that the source would put on lanes count towards their number. A streamed source
    // passes an empty list and so asks with 0.
    const auto files = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const source::Item& item) { return source.on_lanes(item); }));
    return source.lanes(files, notice);
}

// --- small files' digests --------------------------------------------------------

namespace {

std::string digest_of(const std::vector<std::uint8_t>& data) {
    return sha256_hex(text::as_text(data));
}

}  // namespace

// Shared by the caller's thread and the workers. The mutex guards the queue, the digests,
// pending_bytes, busy, failure and stop; the gathered group, its size, numbered and the list of
// threads are used by the caller alone. A file's number is its index in digests, so the result
// keeps the order of the files whichever worker finishes first.
struct SmallHashes::State {
    // Files are handed to the workers in groups, so that a worker is woken
    // once for many small files rather than for each.
    static constexpr std::size_t GROUP_FILES = 64;
    static constexpr std::uint64_t GROUP_BYTES = 1 << 20;
    using Group = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>;

    std::mutex mutex;
    std::condition_variable work;  // a group is queued, or the workers stop
    std::condition_variable done;  // a group is hashed
    std::deque<Group> queue;
    std::vector<std::string> digests;
    // Bytes of the groups that are queued or being hashed. The group still being gathered is not
    // included.
    std::uint64_t pending_bytes = 0;
    std::size_t busy = 0;  // groups taken from the queue, not yet hashed
    std::exception_ptr failure;
    bool stop = false;
    std::vector<std::thread> threads;
    // The group being gathered, by the caller's thread alone.
    Group gathering;
    std::uint64_t gathering_bytes = 0;
    std::size_t numbered = 0;  // files handed in since the last take

    void run() {
        platform::name_thread("tarnwick-hash");
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stop || !queue.empty(); });
            // Stopping takes precedence over queued work: groups left in the queue at destruction
            // are dropped unhashed.
            if (stop) return;
            Group group = std::move(queue.front());
            queue.pop_front();
            ++busy;
            // Hashing runs without the lock, so the other workers and the caller can go on. busy
            // keeps the group visible to take in the meantime.
            lock.unlock();
            std::vector<std::string> hashed(group.size());
            std::uint64_t bytes = 0;
            std::exception_ptr error;
            try {
                for (std::size_t i = 0; i < group.size(); ++i) {
                    hashed[i] = digest_of(group[i].second);
                    bytes += group[i].second.size();
                }
            } catch (...) {
                error = std::current_exception();
                // After a failure the running sum covers only part of the group, so it is counted
                // again in full. For files of 10, 20 and 30 bytes that fail at the second, 10
                // would be subtracted instead of 60, and the rest would weigh on the limit for
                // good.
                bytes = 0;
                for (const auto& file : group) bytes += file.second.size();
            }
            lock.lock();
            // The first failure is the one kept. Files of a failed group get empty digests, but
            // take throws before it would return them.
            if (error && !failure) failure = error;
            for (std::size_t i = 0; i < group.size(); ++i) digests[group[i].first] = std::move(hashed[i]);
            pending_bytes -= bytes;
            --busy;
            done.notify_all();
        }
    }

    // Queues the group gathered so far, waiting while the workers hold too
    // much data already.
    void hand_over() {
        if (gathering.empty()) return;
        {
            std::unique_lock lock(mutex);
            // The first condition lets a group through when nothing is pending, even one larger
            // than MAX_PENDING, which would otherwise wait forever.
            done.wait(lock, [&] { return pending_bytes == 0 || pending_bytes + gathering_bytes <= MAX_PENDING; });
            pending_bytes += gathering_bytes;
            // The list grows before the group can be taken, so a worker's index is always within
            // it.
            digests.resize(numbered);
            queue.push_back(std::exchange(gathering, {}));
        }
        gathering_bytes = 0;
        work.notify_one();
    }
};

SmallHashes::SmallHashes() : state_(std::make_unique<State>()) {}

// The flag is set under the mutex, so a worker that has just found nothing to do cannot miss it
// between its test and its sleep. A worker in the middle of a group finishes that group before the
// join returns.
SmallHashes::~SmallHashes() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->work.notify_all();
    for (auto& thread : state_->threads) thread.join();
}

void SmallHashes::add(std::vector<std::uint8_t> data) {
    State& s = *state_;
    // At most one thread is started per call, so a handful of files does not bring up the full set
    // of workers. When a start fails, the next call tries again.
    if (s.threads.size() < MAX_WORKERS) {
        try {
            s.threads.emplace_back([state = state_.get()] { state->run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the data is hashed here when none exists.
        }
    }
    // Nothing has been gathered as long as no thread exists, so appending here keeps the files in
    // order. If a thread can be started later, numbering continues from the same counter.
    if (s.threads.empty()) {
        std::lock_guard lock(s.mutex);
        s.digests.resize(++s.numbered);
        s.digests.back() = digest_of(data);
        return;
    }
    s.gathering_bytes += data.size();
    s.gathering.emplace_back(s.numbered++, std::move(data));
    if (s.gathering.size() >= State::GROUP_FILES || s.gathering_bytes >= State::GROUP_BYTES) s.hand_over();
}

// Hands over the last partial group and waits for the workers. An empty queue is not enough, as a
// group leaves it before it is hashed, so busy must be zero too. Afterwards the numbering starts
// again at 0 and the list is empty, ready for another round.
std::vector<std::string> SmallHashes::take() {
    State& s = *state_;
    s.hand_over();
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.queue.empty() && s.busy == 0; });
    if (s.failure) std::rethrow_exception(s.failure);
    s.numbered = 0;
    return std::exchange(s.digests, {});
}

// --- one file ------------------------------------------------------------------

HashReader::HashReader(transfer::Transfer transfer, std::unique_ptr<io::Source> inner, std::uint64_t listed_size)
    : transfer_(std::move(transfer)), inner_(std::move(inner)), listed_size_(listed_size) {}

// Each byte read goes one way: past the hash when the digest is already known, to the helper
// thread, into memory for SmallHashes, or into the hash on this thread. The byte count and the
// progress move on in all four cases, and finish_file relies on that count.
std::size_t HashReader::read(std::span<std::uint8_t> buffer) {
    if (cancel::stop_requested()) throw cancel::cancelled_io();
    std::size_t n = inner_->read(buffer);
    if (trusted_) {
        // hashed where it was made
    } else if (pipeline_) {
        pipeline_->update(buffer.data(), n);
    } else if (keeping_) {
        kept_.insert(kept_.end(), buffer.data(), buffer.data() + n);
    } else {
        hash_.update(buffer.data(), n);
    }
    bytes_ += n;
    transfer_.advance(bytes_);
    return n;
}

// For a large file the data is read straight into a slot of the hashing pipeline, and the caller
// gets a view of the same slot instead of a copy. The helper may be hashing it at that moment, so
// the caller may only read it. The pipeline can start only at byte 0, because bytes already given
// to hash_ would be missing from its digest. Otherwise the plain read fills the scratch buffer.
io::Bytes HashReader::read_view(io::MutableBytes scratch) {
    // The helper thread starts with the file's first bytes, or never.
    if (!pipeline_ && !keeping_ && !trusted_ && bytes_ == 0 && listed_size_ >= PIPELINE_MIN)
        pipeline_ = std::make_unique<Sha256Pipeline>(PIPELINE_SLOTS, PIPELINE_SLOT_SIZE);
    if (!pipeline_) return scratch.first(read(scratch));
    if (cancel::stop_requested()) throw cancel::cancelled_io();
    std::span<std::uint8_t> slot = pipeline_->next_slot();
    // The view never exceeds the scratch buffer, the size the caller is prepared to receive.
    if (slot.size() > scratch.size()) slot = slot.first(scratch.size());
    std::size_t n = inner_->read(slot);
    pipeline_->hand_over(n);
    bytes_ += n;
    transfer_.advance(bytes_);
    return slot.first(n);
}

std::array<std::uint8_t, 32> HashReader::finish_hash() { return pipeline_ ? pipeline_->finish() : hash_.finish(); }

// Recording the name and building the header go together, so a member cannot get a header under a
// name already in the set. The set is kept for the whole archive, which finds duplicates across
// batches as well.
tar::Header file_header(std::uint64_t size, std::uint64_t modified, std::string_view archive_path, NameSet& names) {
    if (!names.emplace(archive_path).second) throw Error(fmt::format("Duplicate filename: {}", archive_path));
    return tar::Header::gnu(size, modified, 0600);
}

HashReader file_reader(source::ItemSource& source, const source::Item& item, std::string_view archive_path,
                       std::uint64_t index, std::uint64_t total) {
    auto transfer = transfer::Transfer::start(phase_for(source, item), std::string(archive_path), item.size, index, total);
    std::unique_ptr<io::Source> inner;
    try {
        // The transfer has already been announced by now, so a source that is slow to open shows
        // up under its phase. A failure to open gains the archive path as context.
        inner = source.read(item);
    } catch (Error& error) {
        throw std::move(error.context(source::could_not_open(archive_path)));
    }
    return HashReader(std::move(transfer), std::move(inner), item.size);
}

// The checks run in a fixed order: the length first, then the digest, then a probe for more data,
// and last the source's own view of the file. If 100 bytes were listed, 90 read means that it
// shrank, while a 101st byte means that it changed. A record is returned only when they have
// passed.
FileRecord finish_file(source::ItemSource& source, const source::Item& item, std::string_view archive_path,
                       HashReader& reader, SmallHashes* later) {
    if (reader.bytes() != item.size) throw source::shrank_while_reading(archive_path);
    const bool kept = reader.keeps_data();
    const bool hashed = !kept && !reader.trusted_digest();
    std::array<std::uint8_t, 32> digest{};
    if (hashed) digest = reader.finish_hash();
    // The member took no more than the listed size, so one further byte is the sign that the file
    // has grown.
    std::uint8_t extra[1];
    if (reader.read(extra) != 0) throw source::changed_while_reading(archive_path);
    // Only a check that `reads_digest` needs it, and such a file is never
    // kept, nor one with a recorded digest.
    if (hashed ? !source.matches_after_read(item, digest) : !source.unchanged(item))
        throw source::changed_while_reading(archive_path);
    if (kept) {
        if (!later) throw Error("Kept file data without a hasher");
        // Data is handed over only after the checks and in the order of the records. write_archive
        // relies on this when it assigns the digests by position.
        later->add(reader.take_data());
    }
    reader.transfer().complete();
    // An empty digest marks a record whose data went to SmallHashes; write_archive fills it in
    // before the manifest is written. A recorded digest is passed on as it is.
    std::string sha256 = hashed ? to_hex(digest) : kept ? std::string() : *reader.trusted_digest();
    return FileRecord{std::string(archive_path), reader.bytes(), std::move(sha256), item.modified};
}

FileRecord append_file(tar::Writer& writer, source::ItemSource& source, const source::Item& item, NameSet& names,
                       std::uint64_t index, std::uint64_t total, SmallHashes* later, const Following* follow) {
    cancel::check();
    std::string path = archive_path_of(item);
    tar::Header header = file_header(item.size, item.modified, path, names);
    HashReader reader = file_reader(source, item, path, index, total);
    // Hashing a recorded digest's file again on the way into the archive
    // would prove nothing more: the verification hashes the member as the
    // archive holds it and compares it with this digest, so a file that
    // changed on disk since fails the backup instead of being archived under
    // its own new digest.
    if (auto digest = source.recorded_digest(item)) reader.trust_digest(std::move(*digest));
    else if (later && item.size < HashReader::PIPELINE_MIN && !source.reads_digest(item)) reader.keep_data();
    // The announcement comes before the header is written, while the position is still the start
    // of the member. read_back works out the same offset later and recognises the member by it.
    if (follow) (*follow)(writer.position() + tar::header_bytes(FILES_PREFIX.size() + path.size()), item.size, path);
    try {
        writer.append_from(header, std::string(FILES_PREFIX) + path, reader);
    } catch (Error& error) {
        throw std::move(error.context(source::could_not_copy(path)));
    }
    return finish_file(source, item, path, reader, later);
}

// Expects the metadata first, then the data, and the digest from finish at the end. The
// modification time reported with the data replaces the listed one in both the header and the
// record, so the two agree.
FileRecord append_remote_file(tar::Writer& writer, const source::Item& item, std::string_view archive_path,
                              NameSet& names, parallel::FileStream& stream, std::optional<std::uint64_t> data_offset) {
    parallel::Frame first = stream.receive();
    auto* metadata = std::get_if<parallel::Frame::Metadata>(&first.value);
    if (!metadata) throw Error("Missing remote file metadata");
    tar::Header header = file_header(item.size, item.modified, archive_path, names);
    header.set_mtime(metadata->modified);
    std::uint64_t copied = 0;
    try {
        writer.begin(header, std::string(FILES_PREFIX) + std::string(archive_path));
        // The lane was told where to put the data before this header existed. If the headers took
        // another length than assumed, the data would lie in the wrong place, so the position is
        // compared once the member has begun.
        if (data_offset && writer.position() != *data_offset)
            throw Error("The archive member does not begin where its data was placed");
        // As `tar::Writer::append_from`, a short file leaves the member open.
        while (writer.remaining() > 0) {
            // A piece is at most 1 MiB and never more than the member still needs, so a file that
            // grew cannot run over into the next header.
            const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(writer.remaining(), 1 << 20));
            const parallel::FileStream::Piece piece = stream.next_piece(most);
            if (piece.placed > 0) {
                // The lane has already put these bytes into the file, so the writer only moves
                // past them.
                writer.pass(piece.placed);
                copied += piece.placed;
            } else if (!piece.data.empty()) {
                writer.write(piece.data);
                copied += piece.data.size();
            } else {
                // An empty piece means that the stream has ended. If bytes are still missing, the
                // comparison with the listed size below reports it.
                break;
            }
        }
        if (writer.remaining() == 0) writer.end();
    } catch (Error& error) {
        throw std::move(error.context(source::could_not_copy(archive_path)));
    }
    if (copied < item.size) throw source::shrank_while_reading(archive_path);
    std::string digest = stream.finish();
    return FileRecord{std::string(archive_path), item.size, std::move(digest), metadata->modified};
}

// Appends one batch, which must not be empty, either file by file on this thread or through the
// lanes, and returns a record for each item. Without lanes the files are read one after another;
// with them, downloads fill pipes while consume writes the members into the archive.
std::vector<FileRecord> append_batch(tar::Writer& writer, source::ItemSource& source, NameSet& names,
                                     source::Lanes& lanes, std::span<const source::Item> batch,
                                     std::uint64_t first_index, std::uint64_t total, SmallHashes* later,
                                     const Following* follow, const Destination* destination) {
    std::vector<FileRecord> records;
    // The first item decides for the whole batch. A single file uses a lane only where the lanes
    // allow lone files.
    const bool use_lanes =
        lanes.size() > 0 && source.on_lanes(batch.front()) && (lanes.lone_files || batch.size() > 1);
    if (!use_lanes) {
        for (std::size_t i = 0; i < batch.size(); ++i)
            records.push_back(append_file(writer, source, batch[i], names, first_index + i, total, later, follow));
        return records;
    }
    std::vector<std::string> paths;
    // The paths are checked for the whole batch before a download starts, so a bad name does not
    // come up halfway through.
    for (const auto& item : batch) paths.push_back(archive_path_of(item));
    // Where each file's data will lie in the archive, for lanes that place
    // it there themselves: the members follow one another from here.
    std::vector<std::uint64_t> offsets;
    if (lanes.places && destination) {
        // With headers of 512 bytes and a batch starting at 0, a first file of 1,000 bytes has its
        // data at 512. It is padded to 1,024, so the next header lies at 1,536 and the next data
        // at 2,048.
        std::uint64_t at = writer.position();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            at += tar::header_bytes(FILES_PREFIX.size() + paths[i].size());
            offsets.push_back(at);
            at += batch[i].size + tar::padding(batch[i].size);
        }
    }
    const auto consume = [&](std::size_t i, parallel::FileStream& stream) {
        if (follow) (*follow)(writer.position() + tar::header_bytes(FILES_PREFIX.size() + paths[i].size()), batch[i].size, paths[i]);
        std::optional<std::uint64_t> offset;
        if (!offsets.empty()) offset = offsets[i];
        return append_remote_file(writer, batch[i], paths[i], names, stream, offset);
    };
    // Each lane that places data writes into the archive through a handle
    // of its own.
    std::span<std::unique_ptr<source::Lane>> group = lanes.lanes;
    std::vector<std::optional<storage::GuardedFile>> handles(offsets.empty() ? 0 : group.size());
    auto download = [&](std::unique_ptr<source::Lane>& lane, std::size_t i, parallel::Pipe& pipe) -> std::string {
        if (offsets.empty()) return lane->download(batch[i], paths[i], first_index + i, total, pipe);
        // The lane is a reference to its element of the group, so its address gives its number.
        // Each lane touches only the handle of that number, which is opened with its first file
        // and used again for later ones.
        std::optional<storage::GuardedFile>& handle = handles[static_cast<std::size_t>(&lane - group.data())];
        if (!handle) {
            // The file must exist already and must not be truncated, since the writer and the
            // other lanes are filling it too.
            int fd = ::open(destination->file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) throw os_error(errno);
            handle.emplace(fd, destination->folder);
        }
        const source::Placement placement{*handle, offsets[i]};
        return lane->download(batch[i], paths[i], first_index + i, total, pipe, &placement);
    };
    // A lane done with its file takes the next one nobody has started; with
    // one file per lane in a batch, file k stays on lane k.
    return parallel::stream_queued(group, batch.size(), download, consume);
}

void append_manifest(tar::Writer& writer, const Manifest& manifest) {
    std::string text = manifest.compact();
    // check_archive_identity refuses a manifest above the same limit, so a larger one would leave
    // an archive that it could not recognise.
    if (text.size() > MAX_MANIFEST) throw Error("Manifest too large");
    writer.append(MANIFEST_NAME, tar::as_bytes(text), 0, 0600);
}

// --- the whole archive -----------------------------------------------------------

std::string consistency_text(const ArchiveSource& source, std::string_view kind) {
    // The cases are applied in turn and a later one replaces an earlier one: a database summary
    // overrides the web text, and the kinds s3 and kubernetes override both. Only sftp adds its
    // sentence to what is there.
    std::string text(i18n::text("Файловый снимок без остановки сайта; БД не включена",
                                "This file snapshot excludes the database and was taken while the site was running"));
    if (source.web_summary())
        text = i18n::text("HTTP-архив публичных ответов; серверные файлы и БД не включены",
                          "This HTTP archive contains public responses and excludes server files and the database");
    if (source.database_summary()) {
        if (source.database_only())
            text = i18n::text("Логический дамп одной БД; подробности и ограничения — database/metadata.json",
                              "One logical database dump. See database/metadata.json for details and limitations");
        else
            text = i18n::text("Файлы и БД получены раздельно без остановки сайта; общая атомарность не гарантируется",
                              "Site files and the database were copied separately while the site was running. "
                              "They may represent different points in time");
    }
    if (kind == "s3")
        text = i18n::text("Объекты и версии S3 прочитаны по очереди. Исходные ключи и метаданные сохранены в индексе.",
                          "S3 objects and versions were read in sequence. Original keys and metadata are stored in "
                          "the index.");
    if (kind == "sftp")
        text += i18n::text(". При дописывании SFTP-файла сохраняется первоначальная длина; содержимое диапазона "
                           "повторно проверяется по SHA-256",
                           ". If an SFTP file grows during the backup, Пелко saves its original length and checks the "
                           "saved range again with SHA-256");
    if (kind == "kubernetes")
        text = i18n::text("Конфигурация Kubernetes собрана по типам ресурсов без единого момента чтения.",
                          "Kubernetes configuration was collected by resource type at different times.");
    return text;
}

// Adds up the path length, the data rounded up to 512 bytes and 1,024 bytes for each item. A path
// of 10 bytes with 1,000 bytes of data counts 10 + 1,024 + 1,024 = 2,058, which gives 18,442 with
// the base.
std::uint64_t size_estimate(std::span<const source::Item> items) {
    std::uint64_t total = ESTIMATE_BASE;
    auto add = [&](std::uint64_t n) {
        // Unsigned addition wraps silently, so the room left is compared before adding.
        if (n > UINT64_MAX - total) throw size_overflow();
        total += n;
    };
    for (const auto& item : items) {
        add(item.path.size());
        std::uint64_t rounded = item.size;
        if (rounded % 512 != 0) {
            // The rounding itself could wrap for a size within 511 of the maximum, before add gets
            // to see it.
            if (rounded > UINT64_MAX - 511) throw size_overflow();
            rounded += 512 - rounded % 512;
        }
        add(rounded);
        add(1024);
    }
    return total;
}

namespace {

// The bytes past which a batch on lanes takes no more files than there are
// lanes: the archive's progress counts files at the end of each batch.
constexpr std::uint64_t LANE_BATCH_BYTES = 64 << 20;

// Items on lanes and items off them in runs, each split into batches of at
// most `size`, or `lane_size` for items on lanes.
std::vector<std::span<const source::Item>> batches(const source::ItemSource& source,
                                                   std::span<const source::Item> items, std::size_t size,
                                                   std::size_t lane_size) {
    std::vector<std::span<const source::Item>> out;
    std::size_t start = 0;
    while (start < items.size()) {
        const bool laned = source.on_lanes(items[start]);
        std::size_t end = start + 1;
        std::uint64_t bytes = items[start].size;
        // With 4 lanes and a lane_size of 32, files five to 32 join only while those already in
        // the batch stay below LANE_BATCH_BYTES. Many small files thus share a batch, while large
        // ones stop at one per lane.
        auto room = [&] {
            if (!laned) return end - start < size;
            return end - start < lane_size && (end - start < size || bytes < LANE_BATCH_BYTES);
        };
        while (end < items.size() && room() && source.on_lanes(items[end]) == laned) bytes += items[end++].size;
        out.push_back(items.subspan(start, end - start));
        start = end;
    }
    return out;
}

// The archive paths and sizes of appended files.
std::vector<std::pair<const std::string&, std::uint64_t>> members_of(const std::vector<FileRecord>& records) {
    // The pairs refer to the paths inside the records, so they must be used before the records are
    // moved or destroyed.
    std::vector<std::pair<const std::string&, std::uint64_t>> out;
    out.reserve(records.size());
    for (const auto& record : records) out.emplace_back(record.path, record.size);
    return out;
}

}  // namespace

std::string left_out_warning(std::span<const std::string> paths) {
    constexpr std::size_t NAMED = 10;
    std::string names;
    // Only the first ten paths are spelled out. For 13 paths the text names ten and ends with the
    // number 3 for the rest.
    for (std::size_t i = 0; i < paths.size() && i < NAMED; ++i) names += (i ? ", " : "") + paths[i];
    if (paths.size() > NAMED) names = i18n::format("{} и ещё {}", "{} and {} more", names, paths.size() - NAMED);
    return i18n::format(
        "Не вошли в копию, потому что при восстановлении их нельзя создать (имя длиннее 255 байт, путь длиннее 4095 "
        "байт или одно имя у файла и у папки): {}",
        "Left out of this backup because a restore could not create them (a name longer than 255 bytes, a path "
        "longer than 4,095 bytes, or one name for both a file and a folder): {}",
        names);
}

// Produces one complete, verified archive that still has its temporary name. A listed source is
// known in full before copying starts; a streamed one is copied while it is being walked, so its
// limits are applied entry by entry. Both ways fill the same manifest and share the steps at the
// end: close the lanes, fill in the digests, append the manifest, finish the TAR stream and
// verify.
Written write_archive(ArchiveSource& source, std::string_view profile_id, std::string_view kind,
                      const fs::path& folder, std::string_view snapshot_id, bool streaming, const Progress& progress,
                      std::span<const MemberCheck> checks) {
    source::Listing listing;
    if (!streaming) {
        listing = source.list_with_progress(
            [&](std::uint64_t found) { progress(ArchiveProgress{ArchiveProgress::Scanning{found}}); });
        progress(ArchiveProgress{ArchiveProgress::Copying{0, listing.items.size()}});
    }
    // The estimate is checked before the temporary archive is created, so a refusal leaves nothing
    // to remove.
    storage::check(folder, size_estimate(listing.items));

    auto [temp, fd] = create_temp_archive(folder, snapshot_id);
    Output out(std::move(temp), fd, folder);

    Manifest manifest;
    manifest.format = FORMAT;
    manifest.id = std::string(snapshot_id);
    manifest.profile_id = std::string(profile_id);
    manifest.created_at = now_seconds();
    manifest.source_kind = std::string(kind);
    manifest.excluded = listing.skipped;
    std::vector<std::string> left_out = std::move(listing.left_out);
    manifest.web = source.web_summary();
    manifest.database = source.database_summary();
    manifest.consistency = consistency_text(source, kind);

    NameSet names;
    SmallHashes small_hashes;
    source::Lanes lanes = lanes_for(source, listing.items, [&](std::string text) {
        progress(ArchiveProgress{ArchiveProgress::Notice{std::move(text)}});
    });
    // Without lanes a batch is a single file, so progress moves with each one. With 4 lanes and 8
    // files per lane, the two limits are 4 and 32.
    const std::size_t batch_size = lanes.size() > 0 ? lanes.size() : 1;
    const std::size_t lane_batch_size = lanes.size() > 0 ? batch_size * lanes.files_per_lane : batch_size;

    if (!streaming) {
        const std::uint64_t total = listing.items.size();
        for (auto batch : batches(source, listing.items, batch_size, lane_batch_size)) {
            const std::uint64_t start = out.writer.position();
            auto records = append_batch(out.writer, source, names, lanes, batch, manifest.files.size() + 1, total,
                                        &small_hashes, &out.follow, &out.destination);
            // The read-back is queued before the records are moved into the manifest, because
            // members_of only refers to their paths.
            out.read_back(start, members_of(records));
            for (auto& record : records) {
                manifest.files.push_back(std::move(record));
                progress(ArchiveProgress{ArchiveProgress::Copying{manifest.files.size(), total}});
            }
        }
    } else {
        progress(ArchiveProgress{ArchiveProgress::Streaming{0}});
        std::vector<source::Item> pending;
        std::uint64_t listed_bytes = 0;
        // Writes the pending files as one batch. The index continues from the manifest, and the
        // total is passed as 0 because a walk does not know it in advance.
        auto flush = [&] {
            if (pending.empty()) return;
            const std::uint64_t start = out.writer.position();
            auto records = append_batch(out.writer, source, names, lanes, pending, manifest.files.size() + 1, 0,
                                        &small_hashes, &out.follow, &out.destination);
            out.read_back(start, members_of(records));
            for (auto& record : records) {
                manifest.files.push_back(std::move(record));
                progress(ArchiveProgress{ArchiveProgress::Streaming{manifest.files.size()}});
            }
            pending.clear();
        };
        source.walk([&](const source::RemoteEntry& entry) {
            // The end of a folder sends off a group that is not full yet, so its files do not wait
            // for those of a later folder.
            if (std::holds_alternative<source::RemoteEntry::DirectoryDone>(entry.value)) return flush();
            // Pending files are counted along with the recorded ones, so the limit holds even
            // before they are written.
            if (manifest.files.size() + manifest.excluded.size() + pending.size() >= source::MAX_ENTRIES)
                throw Error("File count limit exceeded");
            if (auto* file = std::get_if<source::RemoteEntry::File>(&entry.value)) {
                if (auto reason = source::unrestorable(file->item.path)) {
                    transfer::skipped(file->item.path, *reason);
                    // The path goes into the manifest as excluded and also into the list for the
                    // warning, which is shown only after the archive has been verified.
                    manifest.excluded.push_back(file->item.path);
                    left_out.push_back(file->item.path);
                    return;
                }
                if (file->item.size > UINT64_MAX - listed_bytes) throw size_overflow();
                listed_bytes += file->item.size;
                if (listed_bytes > MAX_DATA) throw Error("MVP snapshot limit: 100 GiB");
                pending.push_back(file->item);
                // The group is written once there is a file for each lane. A file off the lanes
                // does not wait for others.
                if (pending.size() >= batch_size || !source.on_lanes(file->item)) flush();
            } else if (auto* skipped = std::get_if<source::RemoteEntry::Skipped>(&entry.value)) {
                manifest.excluded.push_back(skipped->path);
            }
        });
        // Writes what is still pending if the walk did not end with a finished folder.
        flush();
        // The walk found files, but every one may have been left out.
        if (manifest.files.empty()) {
            Error none("No regular files found; empty snapshots are not published");
            if (!left_out.empty()) none.context(source::every_file_left_out());
            throw none;
        }
        progress(ArchiveProgress{ArchiveProgress::Copying{manifest.files.size(), manifest.files.size()}});
    }
    lanes.close();
    // The digests hashed beside the writing belong to the records left
    // without one, in the same order.
    std::vector<std::string> digests = small_hashes.take();
    // Only records with an empty digest take one from the list. If A has a recorded digest while B
    // and C were kept in memory, the list holds two entries, and they go to B and C.
    std::size_t next_digest = 0;
    for (auto& record : manifest.files)
        if (record.sha256.empty()) {
            if (next_digest == digests.size()) throw Error("A file's digest is missing");
            record.sha256 = std::move(digests[next_digest++]);
        }
    // The manifest contains the digests and so cannot be written any earlier. It must also be the
    // last member, because check_archive_identity refuses an archive with an entry after it.
    append_manifest(out.writer, manifest);
    out.writer.finish();
    out.flush_and_verify(checks);
    if (!left_out.empty()) progress(ArchiveProgress{ArchiveProgress::LeftOut{std::move(left_out)}});
    // The caller now owns the temporary file. Until this point an exception removes it together
    // with out.
    return Written{std::move(out.file), std::move(manifest)};
}

Written create_named_inner(ArchiveSource& source, std::string_view profile_id, std::string_view kind,
                           const fs::path& folder, std::string_view snapshot_id, bool streaming,
                           const Progress& progress, std::span<const MemberCheck> checks) {
    // A source whose listing, lanes and members belong to one attempt is
    // written whole again after a transient failure.
    if (std::optional<std::string_view> label = source.attempt_label())
        return retry::run(*label, [&] {
            // Each attempt begins afresh with its own temporary archive, name set and manifest.
            // The file of a failed attempt is removed while its exception unwinds.
            return write_archive(source, profile_id, kind, folder, snapshot_id, streaming, progress, checks);
        });
    return write_archive(source, profile_id, kind, folder, snapshot_id, streaming, progress, checks);
}

// Tries to replace a full archive with a layer that holds only what differs from the base. When
// the base is missing, unreadable, unsuitable or saves nothing, the full archive comes back
// unchanged, so the backup does not depend on it. Errors while the layer itself is being written
// or verified do propagate.
Written make_incremental(const fs::path& folder, Written full, std::string_view base_id,
                         std::span<const MemberCheck> checks) {
    fs::path base = base_path(folder, base_id);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link under the base's name is not accepted as
    // a base.
    if (::lstat(base.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return full;

    Layer verified;
    try {
        verified = inspect_layer(base, std::nullopt, std::nullopt, "", 0, checks);
    } catch (const Error&) {
        // A stop request may surface as an ordinary error from the inspection. Without this test
        // it would be taken for a bad base, and the full archive would go on to be published.
        if (cancel::stop_requested()) throw cancel::cancelled();
        return full;
    }
    const Manifest& base_manifest = verified.manifest;
    // The base must leave room in the chain, carry the expected identifier, and come from the same
    // profile and kind of source.
    if (verified.layers > MAX_CHAIN - 2 || base_manifest.id != base_id ||
        base_manifest.profile_id != full.manifest.profile_id ||
        base_manifest.source_kind != full.manifest.source_kind)
        return full;

    std::set<std::string> inherited;
    bool saves = false;
    for (const auto& record : full.manifest.files) {
        // The S3 index is stored in each layer itself and is never inherited.
        if (record.path == "s3-index.jsonl") continue;
        auto it = verified.entries.find(record.path);
        if (it != verified.entries.end() && it->second.matches(record)) {
            inherited.insert(record.path);
            // Inheriting empty files alone saves no data, so at least one match must have content.
            if (record.size > 0) saves = true;
        }
    }
    if (inherited.empty() || !saves) return full;

    // The layer has the same identifier as the full archive, and both files exist side by side for
    // a while. The random suffix keeps their names apart.
    auto [temp, fd] = create_temp_archive(folder, full.manifest.id);
    Output out(std::move(temp), fd, folder);
    {
        // The members are copied from the finished full archive and not read from the source
        // again, so a source that has changed since cannot make the layer differ from it.
        ArchiveFile complete = open_archive(full.file.path());
        tar::Reader reader(complete);
        for (;;) {
            cancel::check();
            auto entry = reader.next();
            // The old manifest is not copied, as the layer gets its own below.
            if (!entry || entry->name == MANIFEST_NAME) break;
            tar::check_utf8_name(entry->name);
            if (!entry->name.starts_with(FILES_PREFIX)) throw Error("Unexpected archive entry");
            std::string path = entry->name.substr(FILES_PREFIX.size());
            if (inherited.count(path)) continue;
            const std::uint64_t start = out.writer.position();
            std::uint64_t size = out.writer.append_from(entry->header, entry->name, reader);
            out.read_back(start, std::array{std::pair<const std::string&, std::uint64_t>(path, size)});
        }
    }
    // The list of files stays complete, so the manifest still describes the whole snapshot.
    // inherited names those whose data has to come from the base.
    Manifest layer_manifest = full.manifest;
    layer_manifest.base_id = std::string(base_id);
    layer_manifest.inherited = std::move(inherited);
    append_manifest(out.writer, layer_manifest);
    out.writer.finish();

    struct stat full_stat {}, layer_stat {};
    if (::stat(full.file.path().c_str(), &full_stat) != 0) throw os_error(errno);
    if (::stat(out.file.path().c_str(), &layer_stat) != 0) throw os_error(errno);
    // The sizes on disk decide. A few inherited bytes can be outweighed by the extra text that
    // names them in the manifest, and then the full archive is the better one.
    if (layer_stat.st_size >= full_stat.st_size) {
        out.guarded.sync_all();
        return full;
    }
    out.flush_and_verify(checks);
    // The full archive was passed by value, so its temporary file is removed as this function
    // returns the layer.
    return Written{std::move(out.file), std::move(layer_manifest)};
}

std::pair<fs::path, Manifest> create_incremental_with_progress(ArchiveSource& source, std::string_view profile_id,
                                                               std::string_view kind, const fs::path& folder,
                                                               std::string_view snapshot_id,
                                                               const std::optional<std::string>& base_id,
                                                               const Progress& progress,
                                                               std::span<const MemberCheck> checks) {
    const bool streaming = source.walks();
    cancel::check();
    // The identifier is parsed before it becomes part of a file name or of the manifest.
    std::string id = parse_uuid(snapshot_id);
    source.validate_store(folder);
    Written written = create_named_inner(source, profile_id, kind, folder, id, streaming, progress, checks);
    if (base_id) written = make_incremental(folder, std::move(written), *base_id, checks);
    // The published name is built from the manifest's identifier, so file and content agree for a
    // full archive and for a layer alike.
    fs::path final_path = folder / (written.manifest.id + ".tar");
    cancel::begin_publish();
    written.file.publish(final_path);
    // The rename changes the folder and not the archive, so the folder needs a flush of its own
    // for the new name to survive a crash.
    storage::sync_dir(folder);
    return {final_path, std::move(written.manifest)};
}

}  // namespace wick_core::snapshot
