// A secret text (a password or a key passphrase) kept in a buffer that is
// wiped when it goes away. The bytes always live in that buffer, never inside
// the value itself, so moving a value hands the buffer over and leaves no
// copy behind, however short the secret is.
#pragma once

#include <string_view>
#include <vector>

namespace wick_core {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    // A separate buffer with the same text; each is wiped on its own.
    SecretString(const SecretString& other) : SecretString(other.view()) {}
    SecretString& operator=(const SecretString& other);
    // Takes the buffer over; `other` is left empty.
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept;
    // The text followed by a NUL, for interfaces that want one.
    const char* c_str() const noexcept { return bytes_.empty() ? "" : bytes_.data(); }
    bool empty() const noexcept { return bytes_.size() <= 1; }

private:
    void wipe() noexcept;
    // The text and a NUL, or nothing when empty.
    std::vector<char> bytes_;
};

}  // namespace wick_core
