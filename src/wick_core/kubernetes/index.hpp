// The password-protected index of a Kubernetes snapshot: the record of each
// encrypted object, the password rule and the reading side of the index.
// Shared by the capture that writes the index and the export that opens it
// after a restore, so the export need not reach up into the capture.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/age.hpp"
#include "wick_core/io.hpp"
#include "wick_core/json.hpp"
#include "wick_core/secret.hpp"
#include "wick_core/storage.hpp"

namespace wick_core::kubernetes {

inline constexpr std::string_view INDEX_FORMAT = "tarnwick-kubernetes-v1";
inline constexpr std::string_view OBJECTS_FOLDER = "kubernetes-objects";
// The scrypt work factor of an index, and the most a reader accepts.
inline constexpr int INDEX_WORK_FACTOR = 18;
// The largest decrypted index or object (128 MiB).
inline constexpr std::size_t MAX_PLAINTEXT = 134'217'728;
// The most records an index holds.
inline constexpr std::size_t MAX_RECORDS = 99'999;

// One object file of an index.
struct Record {
    std::string hash;  // SHA-256 of the object's stored JSON text, lower-case hex
    std::string file;  // "kubernetes-objects/<uuid>.age"
    static Record from_json(const json::Value& value);
};

// The decrypted index. The identity text is the backup's X25519 key (secret).
struct Index {
    std::string format;
    SecretString identity;
    std::vector<Record> objects;
};

// The password message: "Пароль копии Kubernetes должен содержать не менее 12
// символов / Use at least 12 characters" (one text, both languages).
extern const std::string_view PASSWORD_MESSAGE;

// Whether the password has at least 12 characters (Unicode scalar values).
bool valid_password(std::string_view password);
// The password as a wiped secret; throws the password message.
SecretString password(std::string_view text);

// Creates `path` new (never over an existing name), write-only, mode 0600,
// guarded by the free space of `folder`. Throws the system error.
storage::GuardedFile private_output(const std::filesystem::path& path, const std::filesystem::path& folder);

// The identity of an index; throws "Invalid Kubernetes archive key".
age::X25519Identity parse_identity(std::string_view text);

// Reads and checks a decrypted index: at most 128 MiB ("Kubernetes archive
// index size exceeded"), the record's shape, the format and 1 to 99,999
// records ("Invalid Kubernetes archive index"), canonical object paths, none
// twice ("Invalid Kubernetes object path").
Index read_index(io::Source& decrypted);

// Opens a passphrase-protected age stream: its header must hold exactly one
// recipient, a scrypt one ("Invalid Kubernetes archive protection"); the
// password must keep the rule; the work factor may be at most 18. Age's own
// errors pass unchanged.
class IndexDecryptor final : public io::Source {
public:
    IndexDecryptor(io::Source& encrypted, std::string_view password);
    std::size_t read(io::MutableBytes buffer) override { return decryptor_->read(buffer); }

private:
    io::Buffered buffered_;
    std::optional<age::ScryptIdentity> identity_;
    std::optional<age::Decryptor> decryptor_;
};

}  // namespace wick_core::kubernetes
