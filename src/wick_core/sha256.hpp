// SHA-256 digests in the lower-case hexadecimal form the archives store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace wick_core {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    // An independent copy of the running state.
    Sha256 clone() const;
    // Ends the digest; the object starts over afterwards.
    std::array<std::uint8_t, 32> finish();
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// SHA-256 of a stream computed on a helper thread while the caller goes on
// with the same bytes (writing them elsewhere, say). The caller fills the
// slots of a small ring in turn and hands each over; a slot comes back for
// filling once the helper has hashed it, so the caller can run at most
// `slots` - 1 slots ahead and memory stays at `slots` × `slot_size` whatever
// the stream's length. A handed-over slot may still be read by the caller
// (both only read it) until the caller asks for the next one.
//
// Without a helper thread (one could not be started) every slot is hashed
// on the calling thread when it is handed over.
class Sha256Pipeline {
public:
    Sha256Pipeline(std::size_t slots, std::size_t slot_size);
    // Stops the helper and waits for it; pending slots are dropped.
    ~Sha256Pipeline();
    Sha256Pipeline(const Sha256Pipeline&) = delete;
    Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

    // The next slot to fill (`slot_size` bytes), once the helper is done with
    // it.
    std::span<std::uint8_t> next_slot();
    // Hands the first `count` bytes of the slot `next_slot` gave over.
    void hand_over(std::size_t count);
    // Hashes `data` after everything handed over, on the calling thread.
    void update(const void* data, std::size_t size);
    // Waits for the helper and ends the digest; the pipeline starts over.
    std::array<std::uint8_t, 32> finish();

private:
    struct State;
    void drain();
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);
// Whether `text` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace wick_core
