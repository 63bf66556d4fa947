/*
 * Writes and reads age v1 streams: a text header that wraps a random file key, then a payload of
 * sealed 64 KiB chunks. When encrypting, a Recipient turns the file key into stanzas, header_text
 * lays them out, header_mac closes them, and Encryptor::write and finish pass the plaintext
 * through seal. Decrypting runs the other way: read_header parses the stanzas, an Identity unwraps
 * the file key, the Decryptor checks the MAC and derives the payload key, and read pulls chunks
 * through next_chunk. The two sides have to agree byte for byte on the HKDF labels and salts, the
 * MAC input and the nonce layout, so a change to one needs the same change in the other.
 */
#include "wick_core/age.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "wick_core/bech32.hpp"

namespace wick_core::age {

namespace {

// These two limits bound what read_line buffers from a header whose MAC cannot be checked yet:
// 4096 bytes for a line without its LF, and 1 MiB for the header as a whole.
constexpr std::size_t max_line = 4096;
constexpr std::size_t max_header = 1 << 20;
constexpr std::size_t body_columns = 64;
constexpr std::string_view scrypt_label = "age-encryption.org/v1/scrypt";
constexpr std::size_t scrypt_salt_size = 16;

// Failures raised through here carry a Failure code that callers can switch on; the plain Error
// throws elsewhere are library failures, bad keys or misuse.
[[noreturn]] void fail(Failure failure, std::string text) { throw Error::make<DecryptError>(failure, std::move(text)); }

[[noreturn]] void malformed(std::string_view what) { fail(Failure::malformed, fmt::format("age: malformed header: {}", what)); }

// The static runs sodium_init once, even with several threads, and keeps its result, so after a
// failure each later call throws too. Code that draws random bytes or starts a key operation calls
// this first.
void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0) throw Error("age: libsodium failed to initialise");
}

// A VCHAR argument: printable ASCII without space.
bool is_argument(std::string_view arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c > 32 && c < 127; });
}

// Splits on single spaces. A leading, trailing or doubled space yields an empty argument, which is
// refused, so the result has at least one element and read_header may call front() on it.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = text.find(' ', start);
        std::string_view arg = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (!is_argument(arg)) malformed("invalid stanza argument");
        args.emplace_back(arg);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return args;
}

// HKDF-SHA-256 into `out`.
void hkdf(Bytes key, Bytes salt, std::string_view info, MutableBytes out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) throw Error("age: HKDF is not available");
    // The context holds its own reference to the algorithm, so the fetched handle can be released
    // before the context is checked or used.
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) throw Error("age: HKDF is not available");
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    // An empty salt, as header_mac passes, gets a real address with length zero instead of a
    // possibly null data pointer.
    static std::uint8_t empty = 0;
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : const_cast<std::uint8_t*>(salt.data()), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw Error("age: HKDF failed");
}

// Reads one header line (without its LF); throws at the end of the source.
std::string read_line(Source& source, std::string& all) {
    // Takes one byte at a time because the binary payload follows the last header line directly: a
    // larger read would swallow payload bytes. `all` gathers the raw text of the whole header, LFs
    // included, across calls, since the MAC is computed over those exact bytes.
    std::string line;
    for (;;) {
        std::uint8_t c;
        if (source.read(MutableBytes(&c, 1)) == 0) {
            if (all.empty() && line.empty()) fail(Failure::malformed, "age: the file is empty");
            fail(Failure::malformed, "age: malformed header: unexpected end of the header");
        }
        all.push_back(static_cast<char>(c));
        if (all.size() > max_header) malformed("the header is too large");
        if (c == '\n') return line;
        line.push_back(static_cast<char>(c));
        if (line.size() > max_line) malformed("a header line is too long");
    }
}

}  // namespace

namespace {

constexpr std::string_view x25519_label = "age-encryption.org/v1/X25519";
constexpr std::string_view identity_hrp = "age-secret-key-";
constexpr std::string_view recipient_hrp = "age";

// The 32-byte body of a stanza: the file key sealed under `wrap_key` with a
// zero nonce.
std::vector<std::uint8_t> seal_file_key(Bytes file_key, const SecretBytes& wrap_key) {
    // The 16-byte file key grows by the 16-byte tag to a 32-byte body. The zero nonce depends on a
    // wrap key being used for one message only, which both wrap methods ensure with a fresh
    // ephemeral key or a fresh salt.
    std::vector<std::uint8_t> body(file_key.size() + tag_size);
    std::uint8_t zero_nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    unsigned long long body_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), &body_len, file_key.data(), file_key.size(), nullptr, 0,
                                              nullptr, zero_nonce, wrap_key.data());
    body.resize(static_cast<std::size_t>(body_len));
    return body;
}

// An empty result means the tag did not match. ScryptIdentity reports that as a wrong passphrase,
// while X25519Identity takes it as a stanza for someone else and tries the next one.
std::optional<SecretBytes> open_file_key(const std::vector<std::uint8_t>& body, const SecretBytes& wrap_key) {
    SecretBytes file_key(file_key_size);
    std::uint8_t zero_nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), &len, nullptr, body.data(), body.size(), nullptr, 0,
                                                  zero_nonce, wrap_key.data()) != 0)
        return std::nullopt;
    return file_key;
}

// The wrap key of an X25519 stanza: HKDF over the shared secret, salted with
// the ephemeral share and the recipient's public key. An all-zero shared
// secret (a low-order point) is refused.
SecretBytes x25519_wrap_key(const SecretBytes& shared, Bytes share, Bytes recipient) {
    std::uint8_t zero[32] = {};
    if (sodium_memcmp(shared.data(), zero, 32) == 0) malformed("X25519 share is a low-order point");
    // The order, share first and recipient key second, is part of the derivation. Swapping it on
    // one side only would make each file key fail to open.
    std::vector<std::uint8_t> salt(share.begin(), share.end());
    salt.insert(salt.end(), recipient.begin(), recipient.end());
    SecretBytes key(32);
    hkdf(shared.view(), salt, x25519_label, MutableBytes(key.data(), key.size()));
    return key;
}

// The wrap key of a scrypt stanza.
SecretBytes scrypt_wrap_key(const SecretBytes& passphrase, Bytes salt, int log_n) {
    // The scrypt salt is the label followed by the 16 random bytes. The cost N is 2^log_n, so 18
    // gives 262144 and, with a block size of 8, about 256 MiB of memory. The shift needs log_n
    // below 64, which callers check beforehand.
    std::vector<std::uint8_t> full_salt(scrypt_label.begin(), scrypt_label.end());
    full_salt.insert(full_salt.end(), salt.begin(), salt.end());
    SecretBytes wrap_key(32);
    if (crypto_pwhash_scryptsalsa208sha256_ll(passphrase.data(), passphrase.size(), full_salt.data(),
                                              full_salt.size(), std::uint64_t{1} << log_n, 8, 1, wrap_key.data(),
                                              wrap_key.size()) != 0)
        throw Error("age: scrypt failed (out of memory?)");
    return wrap_key;
}

}  // namespace

// The size test comes first, so memcmp does not run past a short prefix; fewer bytes than the
// version line simply give false.
bool is_age(Bytes first_bytes) {
    return first_bytes.size() >= version_line.size() &&
           std::memcmp(first_bytes.data(), version_line.data(), version_line.size()) == 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Zeroes the old secret before the move, because the vector's own assignment would release
        // that buffer with its contents intact. The self-assignment test keeps this from wiping
        // the value being moved.
        wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void SecretBytes::wipe() {
    // clear() only resets the size and leaves the bytes in memory, so they are zeroed first, with
    // a call the compiler may not optimise away.
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// Unpadded standard base64, as the age format writes it.
std::string base64_encode(Bytes data) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Decodes canonical unpadded standard base64 only: padding, other alphabets
// and set low bits in the last character are refused. A text is taken only
// when libsodium read all of it and it encodes back to itself: libsodium
// reads some bytes above 0x7F as "/".
std::vector<std::uint8_t> base64_decode(std::string_view text) {
    // A single leftover character carries 6 bits, less than a byte, so no valid text has this
    // length.
    if (text.size() % 4 == 1) malformed("invalid base64 length");
    // Room for the decoded bytes plus one spare: 43 characters give 43 * 3 / 4 + 1 = 33, for 32
    // bytes of data.
    std::vector<std::uint8_t> out(text.size() * 3 / 4 + 1);
    std::size_t size = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                                     sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(size);
    if (rc == 0 && end == text.data() + text.size() && base64_encode(out) == text) return out;
    // The first character outside the alphabet names the fault: the one
    // libsodium stopped at, or a byte above 0x7F before it.
    const std::string_view read = text.substr(0, static_cast<std::size_t>(end - text.data()));
    const auto high =
        std::find_if(read.begin(), read.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
    const std::size_t first = high != read.end() ? static_cast<std::size_t>(high - read.begin()) : read.size();
    // "QQ==" stops at index 2 on "=" and is reported as padded. "QR" is read to its end but leaves
    // low bits set, so no bad character is found and it falls through to the non-canonical
    // message; "QQ" is the accepted form of that byte.
    if (first < text.size()) malformed(text[first] == '=' ? "padded base64" : "invalid base64 character");
    malformed("non-canonical base64");
}

Header read_header(Source& source) {
    std::string all;
    std::string first = read_line(source, all);
    // read_line strips the LF that version_line includes, so it is put back for the comparison. A
    // line ending in CR LF does not match. Another version under the same prefix is reported as
    // unsupported, not as malformed.
    if (first + "\n" != version_line) {
        if (first.rfind("age-encryption.org/", 0) == 0)
            fail(Failure::unsupported, fmt::format("age: unsupported format version \"{}\"", first));
        fail(Failure::malformed, "age: not an age v1 file");
    }
    Header header;
    for (;;) {
        // Remembers where this line begins in `all`, so that the MAC input can be cut there if it
        // turns out to be the MAC line.
        std::size_t line_start = all.size();
        std::string line = read_line(source, all);
        if (line.rfind("-> ", 0) == 0) {
            Stanza stanza;
            std::vector<std::string> args = split_arguments(std::string_view(line).substr(3));
            stanza.type = args.front();
            stanza.args.assign(args.begin() + 1, args.end());
            // Body lines: full lines of 64 columns, closed by a shorter one.
            std::string body;
            for (;;) {
                std::string body_line = read_line(source, all);
                if (body_line.size() > body_columns) malformed("stanza body line is too long");
                body += body_line;
                // Only a short line ends the body. A 32-byte body is 43 characters and fits one
                // line; a 48-byte body fills exactly 64 columns and needs an empty line after it,
                // without which the next header line would be read as body.
                if (body_line.size() < body_columns) break;
            }
            stanza.body = base64_decode(body);
            header.stanzas.push_back(std::move(stanza));
        } else if (line.rfind("---", 0) == 0) {
            // The length is tested before index 3 is read. The space is required here because the
            // MAC text is taken from index 4.
            if (line.size() < 4 || line[3] != ' ') malformed("invalid MAC line");
            if (header.stanzas.empty()) malformed("no recipient stanza");
            std::vector<std::uint8_t> mac = base64_decode(std::string_view(line).substr(4));
            if (mac.size() != header.mac.size()) malformed("invalid MAC length");
            std::copy(mac.begin(), mac.end(), header.mac.begin());
            // Keeps everything up to and including the three dashes but not the space or the MAC
            // itself, the same span that header_text returns when writing.
            header.mac_input = all.substr(0, line_start + 3);
            return header;
        } else {
            malformed("unexpected line");
        }
    }
}

// Derives a separate key from the file key with an empty salt and the label "header", so it
// differs from the payload key, which uses the nonce as salt and the label "payload". Encryptor
// stores the result in the header; Decryptor computes it again and compares.
std::array<std::uint8_t, 32> header_mac(Bytes file_key, std::string_view mac_input) {
    SecretBytes key(32);
    hkdf(file_key, {}, "header", MutableBytes(key.data(), key.size()));
    std::array<std::uint8_t, 32> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(mac_input.data()), mac_input.size(), mac.data(), &len) ||
        len != mac.size())
        throw Error("age: HMAC failed");
    return mac;
}

// The checks on the stanza's shape and cost all come before the derivation, so a malformed or too
// expensive header is refused without spending scrypt's time and memory.
SecretBytes ScryptIdentity::unwrap(const std::vector<Stanza>& stanzas) const {
    const Stanza* scrypt = nullptr;
    for (const auto& stanza : stanzas)
        if (stanza.type == "scrypt") scrypt = &stanza;
    if (!scrypt) fail(Failure::no_identity, "age: the file is not encrypted with a passphrase");
    // A passphrase file has exactly one recipient; anything else could let
    // another key holder swap the content unnoticed.
    if (stanzas.size() != 1) fail(Failure::malformed, "age: a scrypt stanza must be the only stanza of the file");
    if (scrypt->args.size() != 2) malformed("invalid scrypt stanza");
    std::vector<std::uint8_t> salt = base64_decode(scrypt->args[0]);
    if (salt.size() != scrypt_salt_size) malformed("invalid scrypt salt");
    const std::string& factor = scrypt->args[1];
    // Accepts one or two digits without a leading zero: "18" passes, while "0", "08" and "100" are
    // refused. This gives each factor one spelling and keeps stoi within 1 to 99.
    if (factor.empty() || factor[0] == '0' || factor.size() > 2 ||
        !std::all_of(factor.begin(), factor.end(), [](char c) { return c >= '0' && c <= '9'; }))
        malformed("invalid scrypt work factor");
    int log_n = std::stoi(factor);
    if (log_n > max_work_factor_)
        fail(Failure::excessive_work,
             fmt::format("age: scrypt work factor {} is above the limit of {}", log_n, max_work_factor_));
    if (scrypt->body.size() != file_key_size + tag_size) malformed("invalid scrypt stanza body");

    ensure_sodium();
    SecretBytes wrap_key = scrypt_wrap_key(passphrase_, salt, log_n);
    auto file_key = open_file_key(scrypt->body, wrap_key);
    if (!file_key) fail(Failure::wrong_passphrase, "age: incorrect passphrase");
    return std::move(*file_key);
}

// The parsed header is a temporary that lives until the delegated constructor returns; that
// constructor therefore keeps no reference to it.
Decryptor::Decryptor(Source& source, const Identity& identity) : Decryptor(source, read_header(source), identity) {}

Decryptor::Decryptor(Source& source, const Header& header, const Identity& identity)
    : source_(source), sealed_(chunk_size + tag_size + 1), plain_(chunk_size) {
    ensure_sodium();
    // The order is fixed: the MAC key comes from the file key, so the stanzas are unwrapped before
    // the MAC can be checked, and the payload key is derived only once the MAC matches.
    SecretBytes file_key = identity.unwrap(header.stanzas);
    auto mac = header_mac(file_key.view(), header.mac_input);
    // A constant-time comparison, so its duration does not tell how many leading bytes of the MAC
    // agree.
    if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0)
        fail(Failure::header_mac, "age: header MAC mismatch; the header was altered");
    std::uint8_t nonce[nonce_size];
    if (tar::read_full(source_, MutableBytes(nonce, nonce_size)) != nonce_size)
        fail(Failure::truncated, "age: the file is truncated (no payload)");
    payload_key_ = SecretBytes(32);
    hkdf(file_key.view(), Bytes(nonce, nonce_size), "payload", MutableBytes(payload_key_.data(), payload_key_.size()));
}

void Decryptor::next_chunk() {
    // Keep one byte beyond a full chunk to learn whether another follows.
    std::size_t want = sealed_.size();
    sealed_len_ += tar::read_full(source_, MutableBytes(sealed_.data() + sealed_len_, want - sealed_len_));
    bool last = sealed_len_ < want;
    std::size_t len = last ? sealed_len_ : want - 1;
    if (len < tag_size) fail(Failure::truncated, "age: the file is truncated (final chunk missing)");

    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    // Writes the chunk counter big-endian into bytes 3 to 10, with byte 11 as the last-chunk flag.
    // Counter 258 sets byte 9 to 1 and byte 10 to 2. Encryptor::seal builds the same layout.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    nonce[11] = last ? 1 : 0;
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain_.data(), &plain_len, nullptr, sealed_.data(), len, nullptr, 0,
                                                  nonce, payload_key_.data()) != 0) {
        // A payload cut exactly at a chunk boundary lands here: its final chunk was sealed with
        // flag 0 but is opened with flag 1, so the tag fails. Damage to a genuine final chunk
        // looks the same, hence the wording of the message.
        if (last)
            fail(Failure::truncated, "age: payload authentication failed; the file is truncated or corrupted");
        fail(Failure::corrupted, "age: payload authentication failed; the file is corrupted");
    }
    // An empty chunk is valid only as the first and sole one, which is how an empty plaintext is
    // stored.
    if (last && plain_len == 0 && counter_ > 0) fail(Failure::malformed, "age: empty final chunk");
    // The read window is set only after the chunk has been authenticated, so read() does not hand
    // out unverified bytes.
    plain_pos_ = 0;
    plain_len_ = static_cast<std::size_t>(plain_len);
    if (last) {
        done_ = true;
        sealed_len_ = 0;
    } else {
        // Moves the look-ahead byte, the first byte of the next chunk, to the front, where the
        // next call appends to it.
        sealed_[0] = sealed_[want - 1];
        sealed_len_ = 1;
        // A wrapped counter would repeat nonces under the same payload key.
        if (++counter_ == 0) fail(Failure::malformed, "age: too many chunks");
    }
}

// Returns at most what is left of the current chunk, so a short count is not the end of the
// stream. Zero means the end, except for an empty buffer, which returns at once without touching
// the source. The loop covers an empty plaintext, whose only chunk yields no bytes but sets done_.
std::size_t Decryptor::read(MutableBytes buffer) {
    if (buffer.empty()) return 0;
    while (plain_pos_ == plain_len_) {
        if (done_) return 0;
        next_chunk();
    }
    std::size_t n = std::min(buffer.size(), plain_len_ - plain_pos_);
    std::memcpy(buffer.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    return n;
}

// Expects a 32-byte scalar, which generate() and parse() both provide, and derives the public half
// so that the two cannot disagree.
X25519Identity::X25519Identity(SecretBytes scalar) : scalar_(std::move(scalar)) {
    ensure_sodium();
    if (crypto_scalarmult_base(public_.data(), scalar_.data()) != 0) throw Error("age: invalid X25519 identity");
}

X25519Identity X25519Identity::generate() {
    ensure_sodium();
    SecretBytes scalar(32);
    // Any 32 random bytes serve as a scalar, since libsodium clamps it during the multiplication.
    randombytes_buf(scalar.data(), scalar.size());
    return X25519Identity(std::move(scalar));
}

X25519Identity X25519Identity::parse(std::string_view text) {
    auto decoded = bech32::decode(text);
    // Requires upper case in the text itself, while the prefix is compared in lower case, which
    // relies on the decoder returning it that way.
    const bool upper = !text.empty() && text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
    if (!decoded || !upper || decoded->hrp != identity_hrp || decoded->data.size() != 32) {
        // A rejected text may still have decoded to secret bytes, for example under a wrong
        // prefix, so they are wiped before the throw. The success path wipes them as well once
        // they are copied.
        if (decoded) sodium_memzero(decoded->data.data(), decoded->data.size());
        throw Error("age: invalid X25519 identity");
    }
    SecretBytes scalar(Bytes(decoded->data.data(), decoded->data.size()));
    sodium_memzero(decoded->data.data(), decoded->data.size());
    return X25519Identity(std::move(scalar));
}

std::string X25519Identity::text() const {
    std::string text = bech32::encode(identity_hrp, scalar_.view());
    // Upper-cases ASCII letters only, 'a' (97) to 'A' (65); digits and hyphens stay as they are.
    // The text is changed in place, so no lower-case copy of the secret is left behind by this
    // step.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

std::string X25519Identity::recipient() const { return X25519Recipient(public_).text(); }

SecretBytes X25519Identity::unwrap(const std::vector<Stanza>& stanzas) const {
    // Looks through all stanzas before any key work, so a scrypt stanza is refused even when it
    // comes after an X25519 stanza that would open.
    for (const auto& stanza : stanzas)
        if (stanza.type == "scrypt")
            fail(Failure::malformed, "age: a scrypt stanza must be the only stanza of the file");
    ensure_sodium();
    for (const auto& stanza : stanzas) {
        // Stanzas of other types are skipped, but an X25519 stanza with a bad shape fails the
        // whole file, even if a later one would match.
        if (stanza.type != "X25519") continue;
        if (stanza.args.size() != 1) malformed("invalid X25519 stanza");
        std::vector<std::uint8_t> share = base64_decode(stanza.args[0]);
        if (share.size() != 32) malformed("invalid X25519 share");
        if (stanza.body.size() != file_key_size + tag_size) malformed("invalid X25519 stanza body");
        SecretBytes shared(32);
        if (crypto_scalarmult(shared.data(), scalar_.data(), share.data()) != 0)
            malformed("X25519 share is a low-order point");
        SecretBytes wrap_key = x25519_wrap_key(shared, share, Bytes(public_.data(), public_.size()));
        // A stanza does not say whose key it is for, so each is tried in turn and the
        // authentication tag decides.
        if (auto file_key = open_file_key(stanza.body, wrap_key)) return std::move(*file_key);
    }
    fail(Failure::no_identity, "age: no identity matched any of the recipients");
}

X25519Recipient X25519Recipient::parse(std::string_view text) {
    auto decoded = bech32::decode(text);
    // Recipient texts must be lower case, the reverse of identity texts. The key is public, so the
    // decoded bytes are not wiped here.
    const bool lower = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
    if (!decoded || !lower || decoded->hrp != recipient_hrp || decoded->data.size() != 32)
        throw Error("age: invalid X25519 recipient");
    std::array<std::uint8_t, 32> key{};
    std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
    return X25519Recipient(key);
}

std::string X25519Recipient::text() const { return bech32::encode(recipient_hrp, public_); }

std::vector<Stanza> X25519Recipient::wrap(Bytes file_key) const {
    ensure_sodium();
    // A new ephemeral key for each call makes the wrap key unique to this stanza. Its public share
    // travels in the stanza, and the holder of the identity reaches the same shared secret by
    // multiplying that share with their own scalar.
    SecretBytes ephemeral(32);
    randombytes_buf(ephemeral.data(), ephemeral.size());
    std::array<std::uint8_t, 32> share{};
    crypto_scalarmult_base(share.data(), ephemeral.data());
    SecretBytes shared(32);
    if (crypto_scalarmult(shared.data(), ephemeral.data(), public_.data()) != 0)
        throw Error("age: invalid X25519 recipient");
    SecretBytes wrap_key = x25519_wrap_key(shared, share, public_);
    Stanza stanza;
    stanza.type = "X25519";
    stanza.args.push_back(base64_encode(share));
    stanza.body = seal_file_key(file_key, wrap_key);
    return {std::move(stanza)};
}

ScryptRecipient::ScryptRecipient(std::string_view passphrase, int work_factor)
    : passphrase_(passphrase), work_factor_(work_factor) {
    // Keeps the factor within what a ScryptIdentity with the default limit accepts when the file
    // is read back.
    if (work_factor < 1 || work_factor > max_scrypt_work_factor) throw Error("age: invalid scrypt work factor");
}

std::vector<Stanza> ScryptRecipient::wrap(Bytes file_key) const {
    ensure_sodium();
    std::uint8_t salt[scrypt_salt_size];
    randombytes_buf(salt, sizeof salt);
    SecretBytes wrap_key = scrypt_wrap_key(passphrase_, Bytes(salt, sizeof salt), work_factor_);
    Stanza stanza;
    stanza.type = "scrypt";
    // The salt comes first and the factor second, the order in which ScryptIdentity::unwrap reads
    // them. to_string writes no leading zero, which the reader would refuse.
    stanza.args = {base64_encode(Bytes(salt, sizeof salt)), std::to_string(work_factor_)};
    stanza.body = seal_file_key(file_key, wrap_key);
    return {std::move(stanza)};
}

std::string header_text(const std::vector<Stanza>& stanzas) {
    std::string header(version_line);
    for (const auto& stanza : stanzas) {
        header += "-> " + stanza.type;
        for (const auto& arg : stanza.args) header += " " + arg;
        header += '\n';
        // Full lines of 64 columns, closed by a shorter (possibly empty) one.
        const std::string body = base64_encode(stanza.body);
        std::size_t at = 0;
        // The comparison includes equality so that a body of exactly 64 characters becomes one
        // full line plus an empty one. Without that closing line read_header would take the next
        // header line as part of the body.
        for (; body.size() - at >= body_columns; at += body_columns) header += body.substr(at, body_columns) + "\n";
        header += body.substr(at) + "\n";
    }
    header += "---";
    return header;
}

// The temporary recipient is needed only while the delegated constructor wraps the file key, so it
// may end with this call.
Encryptor::Encryptor(Sink& out, std::string_view passphrase, int work_factor)
    : Encryptor(out, ScryptRecipient(passphrase, work_factor)) {}

Encryptor::Encryptor(Sink& out, const Recipient& recipient)
    : out_(out), plain_(chunk_size), sealed_(chunk_size + tag_size) {
    ensure_sodium();
    SecretBytes file_key(file_key_size);
    randombytes_buf(file_key.data(), file_key.size());
    std::string header = header_text(recipient.wrap(file_key.view()));
    // The MAC covers the header up to the dashes, so it is computed before the space and the MAC
    // text are appended.
    auto mac = header_mac(file_key.view(), header);
    header += " " + base64_encode(Bytes(mac.data(), mac.size())) + "\n";

    std::uint8_t nonce[nonce_size];
    randombytes_buf(nonce, sizeof nonce);
    payload_key_ = SecretBytes(32);
    hkdf(file_key.view(), Bytes(nonce, nonce_size), "payload", MutableBytes(payload_key_.data(), payload_key_.size()));
    // Nothing reaches the sink until the header is complete and the payload key derived, so a
    // failure in those steps leaves no partial output.
    out_.write(tar::as_bytes(header));
    out_.write(Bytes(nonce, nonce_size));
}

void Encryptor::seal(bool last) {
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    nonce[11] = last ? 1 : 0;
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed_.data(), &len, plain_.data(), plain_len_, nullptr, 0, nullptr,
                                              nonce, payload_key_.data());
    // Plaintext is wiped as soon as it is sealed. The buffer and the counter both move on before
    // the write, so if the sink throws, no later chunk is sealed under the same nonce.
    sodium_memzero(plain_.data(), plain_len_);
    plain_len_ = 0;
    if (!last && ++counter_ == 0) throw Error("age: too many chunks");
    out_.write(Bytes(sealed_.data(), static_cast<std::size_t>(len)));
}

void Encryptor::write(Bytes data) {
    if (finished_) throw Error("age: the encrypted stream is already finished");
    while (!data.empty()) {
        // A full chunk is sealed only once more data follows: the final chunk
        // must not be empty unless the whole payload is.
        if (plain_len_ == chunk_size) seal(false);
        std::size_t n = std::min(data.size(), chunk_size - plain_len_);
        std::memcpy(plain_.data() + plain_len_, data.data(), n);
        plain_len_ += n;
        data = data.subspan(n);
    }
}

void Encryptor::finish() {
    if (finished_) return;
    // Set before sealing, so a sink that throws does not lead to a second final chunk: later calls
    // return at once and write() refuses more data. With nothing written, the final chunk is just
    // the 16-byte tag, which next_chunk accepts at counter 0.
    finished_ = true;
    seal(true);
}

}  // namespace wick_core::age
