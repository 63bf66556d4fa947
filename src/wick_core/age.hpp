// The age v1 file-encryption format: X25519 and passphrase (scrypt)
// recipients, their identities with the Bech32 texts of the X25519 keys, the
// streaming encryptor and decryptor, and header-only inspection.
//
// A file is a text header — the version line, one stanza per recipient that
// wraps the 16-byte file key, and a MAC line — followed by the binary payload:
// a 16-byte nonce and the plaintext in 64 KiB chunks sealed with
// ChaCha20-Poly1305, the last chunk marked in its nonce. Legacy encrypted
// archives use a single passphrase (scrypt) stanza.
//
// Kubernetes snapshots encrypt each object to an X25519 key and their index to
// a passphrase. The decryptor is a streaming byte source: it checks the header MAC before
// the first payload byte is returned and reports the end only after the final
// chunk has been authenticated, so a cut file is an error, never a shorter
// plaintext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/error.hpp"
#include "wick_core/tar.hpp"

namespace wick_core::age {

inline constexpr std::string_view version_line = "age-encryption.org/v1\n";
inline constexpr std::size_t chunk_size = 65'536;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t nonce_size = 16;
inline constexpr std::size_t file_key_size = 16;
// The highest scrypt work factor (log2 N) accepted; 2^22 needs 4 GiB.
inline constexpr int max_scrypt_work_factor = 22;

using Bytes = tar::Bytes;
using MutableBytes = tar::MutableBytes;
using Source = tar::Source;
using Sink = tar::Sink;

// Whether `first_bytes` begin with the age v1 version line (22 bytes).
bool is_age(Bytes first_bytes);

// What went wrong while decrypting, for callers that choose their own text.
enum class Failure {
    malformed,         // not a well-formed age v1 file
    unsupported,       // well-formed, but not a kind this program reads
    excessive_work,    // scrypt work factor above the limit
    no_identity,       // no stanza this identity can open
    wrong_passphrase,  // the passphrase does not open the file key
    header_mac,        // the header was altered
    truncated,         // the payload ends before its final chunk
    corrupted,         // a payload chunk fails authentication
};

class DecryptError final : public Cause {
public:
    DecryptError(Failure failure, std::string text) : failure_(failure), text_(std::move(text)) {}
    std::string message() const override { return text_; }
    Failure failure() const { return failure_; }

private:
    Failure failure_;
    std::string text_;
};

// Secret bytes, wiped when released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes data) : bytes_(data.begin(), data.end()) {}
    explicit SecretBytes(std::string_view text) : SecretBytes(tar::as_bytes(text)) {}
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    Bytes view() const { return {bytes_.data(), bytes_.size()}; }
    void wipe();

private:
    std::vector<std::uint8_t> bytes_;
};

// One recipient stanza: "-> type args..." and its decoded body.
struct Stanza {
    std::string type;
    std::vector<std::string> args;
    std::vector<std::uint8_t> body;
};

// A parsed header.
struct Header {
    std::vector<Stanza> stanzas;
    std::string mac_input;  // the header text up to and including "---"
    std::array<std::uint8_t, 32> mac{};
};

// Unpadded standard base64 as the header uses it. Decoding refuses padding,
// characters outside the alphabet and non-canonical encodings.
std::string base64_encode(Bytes data);
std::vector<std::uint8_t> base64_decode(std::string_view text);

// Reads the header from the start of `source` byte by byte up to the end of
// the MAC line; the source is left at the first payload byte.
Header read_header(Source& source);

// HMAC-SHA-256 of the header text keyed by the header key derived from the
// file key.
std::array<std::uint8_t, 32> header_mac(Bytes file_key, std::string_view mac_input);

// Opens the file key from a header's stanzas.
class Identity {
public:
    virtual ~Identity() = default;
    // The file key, or a DecryptError (no_identity when no stanza is for
    // this identity).
    virtual SecretBytes unwrap(const std::vector<Stanza>& stanzas) const = 0;
};

// The passphrase identity. Refuses a work factor above `max_work_factor`
// before running scrypt, and refuses files whose scrypt stanza is not the
// only one.
class ScryptIdentity final : public Identity {
public:
    explicit ScryptIdentity(std::string_view passphrase, int max_work_factor = max_scrypt_work_factor)
        : passphrase_(passphrase), max_work_factor_(max_work_factor) {}
    SecretBytes unwrap(const std::vector<Stanza>& stanzas) const override;

private:
    SecretBytes passphrase_;
    int max_work_factor_;
};

// An X25519 key pair. Its identity text is Bech32 under "AGE-SECRET-KEY-"
// in upper case, its recipient text Bech32 under "age" in lower case. The
// secret scalar is wiped when the value goes away.
class X25519Identity final : public Identity {
public:
    // A new random key pair.
    static X25519Identity generate();
    // Reads an identity text; throws "age: invalid X25519 identity".
    static X25519Identity parse(std::string_view text);

    X25519Identity(X25519Identity&&) noexcept = default;
    X25519Identity& operator=(X25519Identity&&) noexcept = default;

    // The identity text (secret: the caller keeps it in a wiped buffer).
    std::string text() const;
    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    // The recipient text of the public half.
    std::string recipient() const;
    // Tries every X25519 stanza; a file that also has a passphrase stanza is
    // refused as malformed.
    SecretBytes unwrap(const std::vector<Stanza>& stanzas) const override;

private:
    explicit X25519Identity(SecretBytes scalar);
    SecretBytes scalar_;
    std::array<std::uint8_t, 32> public_{};
};

// Wraps a file key into the stanzas of one recipient.
class Recipient {
public:
    virtual ~Recipient() = default;
    virtual std::vector<Stanza> wrap(Bytes file_key) const = 0;
};

// The public half of an X25519 key pair.
class X25519Recipient final : public Recipient {
public:
    explicit X25519Recipient(const std::array<std::uint8_t, 32>& public_key) : public_(public_key) {}
    // Reads a recipient text ("age1..."); throws "age: invalid X25519 recipient".
    static X25519Recipient parse(std::string_view text);
    std::string text() const;
    std::vector<Stanza> wrap(Bytes file_key) const override;

private:
    std::array<std::uint8_t, 32> public_;
};

// A passphrase with the scrypt work factor (log2 N) of new files, 1 to
// `max_scrypt_work_factor`; another factor throws "age: invalid scrypt work
// factor" before anything is derived.
class ScryptRecipient final : public Recipient {
public:
    ScryptRecipient(std::string_view passphrase, int work_factor);
    std::vector<Stanza> wrap(Bytes file_key) const override;

private:
    SecretBytes passphrase_;
    int work_factor_;
};

// The header text of `stanzas` up to and including "---" (the MAC input).
std::string header_text(const std::vector<Stanza>& stanzas);

// Decrypts an age file as a byte stream. The constructor reads the header,
// opens the file key, verifies the header MAC and reads the payload nonce;
// `read` returns plaintext, 0 once the final chunk has been verified.
class Decryptor final : public Source {
public:
    Decryptor(Source& source, const Identity& identity);
    // For a header already read from `source` (inspected first, say); the
    // source is at the first payload byte.
    Decryptor(Source& source, const Header& header, const Identity& identity);
    std::size_t read(MutableBytes buffer) override;

private:
    void next_chunk();

    Source& source_;
    SecretBytes payload_key_;
    std::vector<std::uint8_t> sealed_;  // ciphertext of the next chunk (+1 look-ahead byte)
    std::size_t sealed_len_ = 0;
    SecretBytes plain_;
    std::size_t plain_pos_ = 0, plain_len_ = 0;
    std::uint64_t counter_ = 0;
    bool done_ = false;
};

// A decryptor that owns its passphrase identity.
class PassphraseDecryptor final : public Source {
public:
    PassphraseDecryptor(Source& source, std::string_view passphrase)
        : identity_(passphrase), decryptor_(source, identity_) {}
    std::size_t read(MutableBytes buffer) override { return decryptor_.read(buffer); }

private:
    ScryptIdentity identity_;
    Decryptor decryptor_;
};

// The scrypt work factor (log2 N) of files this program writes.
inline constexpr int default_scrypt_work_factor = 18;

// Encrypts a stream to one recipient, in the raw (not ASCII-armoured) form.
// The constructor writes the header and the payload nonce; `write` seals each full 64 KiB chunk as it fills; `finish` seals the
// final chunk and must be called once, or the output is a cut file that every
// reader refuses. Sink failures are thrown unchanged.
class Encryptor final : public Sink {
public:
    Encryptor(Sink& out, const Recipient& recipient);
    // To one passphrase recipient.
    Encryptor(Sink& out, std::string_view passphrase, int work_factor = default_scrypt_work_factor);
    using Sink::write;
    void write(Bytes data) override;
    void finish();

private:
    void seal(bool last);

    Sink& out_;
    SecretBytes payload_key_;
    SecretBytes plain_;
    std::size_t plain_len_ = 0;
    std::vector<std::uint8_t> sealed_;
    std::uint64_t counter_ = 0;
    bool finished_ = false;
};

}  // namespace wick_core::age
