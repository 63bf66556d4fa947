/*
 * Fills, hands over and wipes the one buffer behind a secret; copy assignment goes through move
 * assignment, which wipes the old text before it takes the new buffer.
 */
#include "wick_core/secret.hpp"

#include <utility>

#include <sodium.h>

namespace wick_core {

SecretString::SecretString(std::string_view text) {
    if (text.empty()) return;
    // Room for the NUL is reserved up front, so push_back cannot reallocate and free a block that
    // still holds the text.
    bytes_.reserve(text.size() + 1);
    bytes_.assign(text.begin(), text.end());
    bytes_.push_back('\0');
}

SecretString::SecretString(SecretString&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) *this = SecretString(other);
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

std::string_view SecretString::view() const noexcept {
    return bytes_.empty() ? std::string_view() : std::string_view(bytes_.data(), bytes_.size() - 1);
}

void SecretString::wipe() noexcept {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

}  // namespace wick_core
