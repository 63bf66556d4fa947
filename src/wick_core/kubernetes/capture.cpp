#include "wick_core/kubernetes/capture.hpp"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <sodium.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/kubernetes/buffer.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/kubernetes/discovery.hpp"
#include "wick_core/kubernetes/export.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/snapshot/earlier.hpp"
#include "wick_core/uuid.hpp"

namespace wick_core::kubernetes {

namespace fs = std::filesystem;

namespace {

// The age stream's output, through the guarded writer.
class FileSink final : public io::Sink {
public:
    explicit FileSink(storage::GuardedFile& file) : file_(file) {}
    using io::Sink::write;
    void write(io::Bytes data) override { file_.write_all(data.data(), data.size()); }

private:
    storage::GuardedFile& file_;
};

// The previous snapshot opened for reuse.
struct Reuse {
    snapshot::KubernetesArchive archive;
    std::map<std::string, std::string> known;  // hash -> file
};

// Opens the previous index with the password; none (and, when the archive is
// at fault rather than the password, a note to the caller) when it cannot be
// reused. Only a key that does not parse in an index that opened ends the
// capture.
std::optional<Reuse> open_previous(const PreviousBackup& previous, std::string_view password,
                                   std::optional<age::X25519Identity>& identity, std::optional<Error>& abandoned) {
    std::optional<Reuse> reuse;
    Index index;
    try {
        const snapshot::MemberCheck check = member_check();
        snapshot::KubernetesArchive archive =
            snapshot::kubernetes_archive(previous.archive, previous.snapshot_id, previous.profile_id, {&check, 1});
        snapshot::FileReader member = archive.read(INDEX_FILE);
        IndexDecryptor decrypted(member, password);
        index = read_index(decrypted);
        reuse.emplace(Reuse{std::move(archive), {}});
    } catch (const Error& error) {
        const auto* failure = error.find<age::DecryptError>();
        const bool password_changed = failure && failure->failure() == age::Failure::wrong_passphrase;
        if (!password_changed && error.message() != PASSWORD_MESSAGE) abandoned = error;
        return std::nullopt;
    }
    for (const Record& record : index.objects) reuse->known[record.hash] = record.file;
    identity.emplace(parse_identity(index.identity.view()));
    return reuse;
}

// The index file, its header (with the passphrase stanza) already written.
struct IndexOutput {
    explicit IndexOutput(storage::GuardedFile file) : out(std::move(file)), sink(out) {}
    IndexOutput(const IndexOutput&) = delete;
    IndexOutput& operator=(const IndexOutput&) = delete;
    storage::GuardedFile out;
    FileSink sink;
    std::optional<age::Encryptor> encryptor;
};

// What the capture needs of the password. Opening the previous index and
// wrapping the new index's key are a scrypt derivation each, about a second
// apiece, which would otherwise come before the first kubectl request and
// after the last; they run one after the other (one derivation's memory at a
// time) on a thread of their own while kubectl walks the cluster. The walk
// waits for the first only at its first object, and for the second only
// when the index is written.
struct Previous {
    std::optional<Reuse> reuse;
    std::optional<age::X25519Identity> identity;
    std::optional<Error> abandoned;  // why the previous snapshot is not reused
};

class Preparation {
public:
    Preparation(const std::optional<PreviousBackup>& previous, std::string_view password, const fs::path& staging,
                const CaptureEvents& events)
        : events_(events), previous_(previous_promise_.get_future()) {
        index_ = std::async(std::launch::async, [this, &previous, password, staging, language = i18n::current(),
                                                 handle = cancel::Cancellation::current()] {
            std::optional<cancel::Scope> scope;
            if (handle) scope.emplace(handle->enter());
            return i18n::with_language(language, [&] {
                try {
                    Previous found;
                    if (previous) found.reuse = open_previous(*previous, password, found.identity, found.abandoned);
                    if (!found.identity) found.identity.emplace(age::X25519Identity::generate());
                    previous_promise_.set_value(std::move(found));
                } catch (...) {
                    previous_promise_.set_exception(std::current_exception());
                }
                SecretString secret = kubernetes::password(password);
                auto index = std::make_unique<IndexOutput>(private_output(staging / INDEX_FILE, staging));
                index->encryptor.emplace(index->sink, age::ScryptRecipient(secret.view(), INDEX_WORK_FACTOR));
                return index;
            });
        });
    }
    ~Preparation() {
        if (index_.valid()) index_.wait();
    }
    Preparation(const Preparation&) = delete;
    Preparation& operator=(const Preparation&) = delete;

    // Waits for the previous snapshot and the identity (on the first call,
    // telling the caller why the previous snapshot is not reused).
    Previous& previous() {
        if (!found_) {
            found_.emplace(previous_.get());
            if (found_->abandoned && events_.reuse_abandoned) events_.reuse_abandoned(*found_->abandoned);
        }
        return *found_;
    }
    // Waits for the index file with its header; throws what made it fail.
    std::unique_ptr<IndexOutput> index() { return index_.get(); }

private:
    const CaptureEvents& events_;
    std::promise<Previous> previous_promise_;
    std::future<Previous> previous_;
    std::future<std::unique_ptr<IndexOutput>> index_;  // last: its thread uses the members above
    std::optional<Previous> found_;
};

// Writes the object files on a few threads of their own. Every file is
// flushed to disk when written, and the flushes of several files at once cost
// about what one costs; the records stay in walk order because the calling
// thread chooses every name before a file is written. The objects waiting
// are bounded in number and bytes, so memory stays flat.
class Writers {
public:
    static constexpr std::size_t THREADS = 4;
    static constexpr std::size_t MAX_WAITING = 16;
    static constexpr std::size_t MAX_WAITING_BYTES = 32u << 20;

    Writers() : group_(cancel::Cancellation::child()), language_(i18n::current()) {
        threads_.reserve(THREADS);
        try {
            for (std::size_t i = 0; i < THREADS; ++i) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            stop();
            throw Error("Kubernetes object writers could not be started");
        }
    }
    ~Writers() { stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Queues one file; blocks while too much waits. Throws the first failure
    // of an earlier file, or the stop error.
    void add(std::function<void()> write, std::size_t bytes) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return failure_ || queue_.empty() || (queue_.size() < MAX_WAITING && waiting_bytes_ + bytes <= MAX_WAITING_BYTES);
        });
        if (failure_) throw *failure_;
        cancel::check();
        queue_.push_back({std::move(write), bytes});
        waiting_bytes_ += bytes;
        ready_.notify_one();
    }

    // Waits until every queued file is written; throws the first failure.
    void finish() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return failure_ || (queue_.empty() && busy_ == 0); });
        if (failure_) throw *failure_;
    }

private:
    struct Job {
        std::function<void()> write;
        std::size_t bytes;
    };

    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        group_.request();
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    void run() {
        auto scope = group_.enter();
        i18n::with_language(language_, [&] {
            for (;;) {
                Job job;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [&] { return closing_ || failure_ || !queue_.empty(); });
                    if (closing_ || failure_) return;
                    job = std::move(queue_.front());
                    queue_.pop_front();
                    ++busy_;
                }
                std::optional<Error> failed;
                try {
                    job.write();
                } catch (...) {
                    failed = current_error();
                }
                job.write = nullptr;  // its object text is wiped here, off the lock
                std::lock_guard lock(mutex_);
                --busy_;
                waiting_bytes_ -= job.bytes;
                if (failed && !failure_) {
                    failure_ = std::move(failed);
                    group_.request();
                }
                room_.notify_all();
                done_.notify_all();
            }
        });
    }

    cancel::Cancellation group_;
    i18n::Language language_;
    std::mutex mutex_;
    std::condition_variable ready_, room_, done_;
    std::deque<Job> queue_;
    std::size_t waiting_bytes_ = 0;
    std::size_t busy_ = 0;
    bool closing_ = false;
    std::optional<Error> failure_;
    std::vector<std::thread> threads_;
};

class Store final : public Recorder {
public:
    Store(const fs::path& staging, Preparation& preparation, const CaptureEvents& events)
        : staging_(staging), preparation_(preparation), events_(events) {}

    void record(json::Value object) override {
        if (!recipient_) {
            Previous& previous = preparation_.previous();
            reuse_ = previous.reuse ? &*previous.reuse : nullptr;
            recipient_.emplace(previous.identity->public_key());
        }
        auto text = std::make_shared<ZeroingBuffer>(128);
        write_compact(object, *text);
        std::string hash = sha256_hex(text->view());
        if (!hashes_.insert(hash).second) throw Error("Duplicate Kubernetes object");
        std::string file;
        const std::string* known = nullptr;
        if (reuse_)
            if (auto found = reuse_->known.find(hash); found != reuse_->known.end()) known = &found->second;
        if (known) {
            file = *known;
            writers_.add([this, file, destination = staging_ / file] { reuse_->archive.copy_to(file, destination); },
                         0);
        } else {
            file = std::string(OBJECTS_FOLDER) + "/" + uuid::new_v4() + ".age";
            const std::size_t size = text->size();
            writers_.add(
                [this, text = std::move(text), path = staging_ / file] {
                    storage::GuardedFile out = private_output(path, staging_);
                    FileSink sink(out);
                    age::Encryptor encryptor(sink, *recipient_);
                    encryptor.write(text->bytes());
                    encryptor.finish();
                    out.sync_all();
                },
                size);
        }
        records_.push_back(Record{std::move(hash), std::move(file)});
        if (events_.progress) events_.progress(records_.size());
    }

    // Waits for every object file; throws the first failure.
    void finish() { writers_.finish(); }

    std::size_t recorded() const override { return records_.size(); }
    const std::vector<Record>& records() const { return records_; }

private:
    fs::path staging_;
    Preparation& preparation_;
    Reuse* reuse_ = nullptr;
    std::optional<age::X25519Recipient> recipient_;  // once the preparation is done
    const CaptureEvents& events_;
    std::vector<Record> records_;
    std::unordered_set<std::string> hashes_;
    Writers writers_;  // last: its threads end before the rest goes
};

// The compact index text: keys in their fixed order.
void write_index(const std::vector<Record>& records, std::string_view identity, ZeroingBuffer& out) {
    out.append(R"({"format":)");
    out.append(json::compact(json::Ordered(INDEX_FORMAT)));
    // The identity's Bech32 text needs no escaping; it goes straight into the
    // wiped buffer.
    out.append(R"(,"identity":")");
    out.append(identity);
    out.append(R"(","objects":[)");
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out.append(",");
        json::Ordered record;
        record["hash"] = records[i].hash;
        record["file"] = records[i].file;
        out.append(json::compact(record));
    }
    out.append("]}");
}

}  // namespace

storage::TempDir capture(const source::SourceConfig& config, std::string_view password_text,
                         const std::optional<PreviousBackup>& previous, const CaptureEvents& events) {
    Cluster cluster(config);
    storage::TempDir staging = storage::temp_dir("kubernetes");
    storage::private_dir(staging.path() / OBJECTS_FOLDER);

    Preparation preparation(previous, password_text, staging.path(), events);
    Store store(staging.path(), preparation, events);
    try {
        walk(cluster, store, events.group_unavailable);
        store.finish();
    } catch (...) {
        // The caller still hears why the previous snapshot was not reused.
        try {
            preparation.previous();
        } catch (...) {
        }
        throw;
    }
    const Previous& found = preparation.previous();
    if (store.recorded() == 0) throw Error("Kubernetes backup contains no objects");

    ZeroingBuffer index(256);
    {
        std::string identity_text = found.identity->text();
        write_index(store.records(), identity_text, index);
        sodium_memzero(identity_text.data(), identity_text.size());
    }
    std::unique_ptr<IndexOutput> output = preparation.index();
    output->encryptor->write(index.bytes());
    output->encryptor->finish();
    output->out.sync_all();
    return staging;
}

void check(const source::SourceConfig& config, std::string_view password_text) {
    { SecretString checked = password(password_text); }
    Cluster cluster(config);
    cancel::check();
    cluster.raw<ResourceList>("/api/v1");
    cancel::check();
    cluster.raw<json::Value>("/api/v1/secrets?limit=1");
}

}  // namespace wick_core::kubernetes
