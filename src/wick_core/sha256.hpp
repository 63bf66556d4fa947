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

std::string sha256_hex(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);
// Whether `text` is 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace wick_core
