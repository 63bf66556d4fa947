/*
 * Computes SHA-256 through OpenSSL's EVP interface, either directly or on a helper thread fed by a
 * ring of buffers. In the ring, the caller fills a slot, hands it over and moves on, while the
 * helper hashes slots in the same order. Two running counters, guarded by one mutex, tell both
 * sides which slots are pending. Calls that touch the running hash from the caller's side first
 * wait until nothing is pending.
 */
#include "wick_core/sha256.hpp"

#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "wick_core/error.hpp"
#include "wick_core/platform.hpp"

namespace wick_core {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {
// The algorithm is looked up once: a lookup goes through the providers'
// tables under a lock, which costs more than hashing a small file.
const EVP_MD* algorithm() {
    // A failed fetch is kept as null too, so every later call throws without trying again.
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw Error("SHA-256 is not available");
    return md;
}

void start(EVP_MD_CTX* context) {
    if (EVP_DigestInit_ex(context, algorithm(), nullptr) != 1) throw Error("SHA-256 is not available");
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context) throw Error("out of memory");
    start(state_->context);
}

// Defaulted here because State is complete only in this file. A moved-from object holds no state
// and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256 Sha256::clone() const {
    Sha256 copy;
    if (EVP_MD_CTX_copy_ex(copy.state_->context, state_->context) != 1) throw Error("SHA-256 state could not be copied");
    return copy;
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty input may come with a null pointer, so it never reaches OpenSSL.
    if (size) EVP_DigestUpdate(state_->context, data, size);
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    // Finalising leaves the context unusable for updates until it is initialised again.
    start(state_->context);
    return digest;
}

std::string Sha256::finish_hex() {
    auto digest = finish();
    return to_hex(digest);
}

// --- the pipeline ---------------------------------------------------------------

struct Sha256Pipeline::State {
    std::vector<std::vector<std::uint8_t>> slots;
    std::vector<std::size_t> lengths;
    Sha256 hash;  // touched by the helper only while slots are pending
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t handed = 0;  // slots handed over so far
    std::uint64_t hashed = 0;  // slots the helper has hashed so far
    bool stop = false;
    std::thread helper;

    void run() {
        platform::name_thread("tarnwick-hash");
        std::unique_lock lock(mutex);
        for (;;) {
            // Stop is tested before pending work, so slots still waiting at shutdown are not
            // hashed.
            changed.wait(lock, [&] { return stop || hashed < handed; });
            if (stop) return;
            std::size_t index = static_cast<std::size_t>(hashed % slots.size());
            // Hashing runs unlocked so the caller can fill another slot meanwhile. This slot stays
            // out of its reach until `hashed` moves past it.
            lock.unlock();
            hash.update(slots[index].data(), lengths[index]);
            lock.lock();
            ++hashed;
            changed.notify_all();
        }
    }
};

Sha256Pipeline::Sha256Pipeline(std::size_t slots, std::size_t slot_size) : state_(std::make_unique<State>()) {
    // With a single slot the caller could never fill while the helper hashes, hence the minimum of
    // two.
    state_->slots.assign(slots < 2 ? 2 : slots, std::vector<std::uint8_t>(slot_size));
    state_->lengths.assign(state_->slots.size(), 0);
    try {
        state_->helper = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error&) {
        // No thread to spare: every slot is hashed on hand-over.
    }
}

Sha256Pipeline::~Sha256Pipeline() {
    if (!state_->helper.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    state_->helper.join();
}

std::span<std::uint8_t> Sha256Pipeline::next_slot() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // The counters only grow, and their difference is the number of pending slots. With 3 slots,
    // handed 5 and hashed 2, the ring is full; once hashed is 3, slot 5 % 3 = 2 is free.
    s.changed.wait(lock, [&] { return s.handed - s.hashed < s.slots.size(); });
    return s.slots[static_cast<std::size_t>(s.handed % s.slots.size())];
}

void Sha256Pipeline::hand_over(std::size_t count) {
    State& s = *state_;
    // Read without the lock, since only the calling thread changes `handed`. `count` must not
    // exceed the slot size.
    std::size_t index = static_cast<std::size_t>(s.handed % s.slots.size());
    if (!s.helper.joinable()) {
        s.hash.update(s.slots[index].data(), count);
        ++s.handed;
        // Both counters advance together, so the waits in `next_slot` and `drain` return at once.
        ++s.hashed;
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        // The length must be in place before `handed` makes the slot visible to the helper.
        s.lengths[index] = count;
        ++s.handed;
    }
    s.changed.notify_all();
}

void Sha256Pipeline::drain() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // Once the counters are equal the helper leaves `hash` alone until the next hand-over, so the
    // caller may use it without the lock.
    s.changed.wait(lock, [&] { return s.hashed == s.handed; });
}

void Sha256Pipeline::update(const void* data, std::size_t size) {
    drain();
    state_->hash.update(data, size);
}

std::array<std::uint8_t, 32> Sha256Pipeline::finish() {
    drain();
    return state_->hash.finish();
}

std::string sha256_hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish_hex();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: 0x0f gives "0f", so each byte keeps its leading zero.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace wick_core
