/*
 * Enforces the password rule, creates output files that cannot replace existing ones, and decrypts
 * and validates the index on reading. A reader builds an IndexDecryptor over the encrypted file,
 * passes it to read_index, and gives the resulting identity text to parse_identity for the key
 * that opens the objects. Errors from parsing the index or the key are replaced by fixed messages.
 */
#include "wick_core/kubernetes/index.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include <sodium.h>

#include "wick_core/error.hpp"
#include "wick_core/kubernetes/archive.hpp"
#include "wick_core/kubernetes/buffer.hpp"

namespace wick_core::kubernetes {

namespace fs = std::filesystem;

const std::string_view PASSWORD_MESSAGE =
    "Пароль копии Kubernetes должен содержать не менее 12 символов / Use at least 12 characters";

Record Record::from_json(const json::Value& value) {
    json::Object object(value, "struct Record");
    return {object.required<std::string>("hash"), object.required<std::string>("file")};
}

bool valid_password(std::string_view password) {
    std::size_t scalars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once: six Cyrillic letters take 12 bytes but count as 6 and are refused.
    for (char c : password)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++scalars;
    return scalars >= 12;
}

SecretString password(std::string_view text) {
    if (!valid_password(text)) throw Error(std::string(PASSWORD_MESSAGE));
    return SecretString(text);
}

storage::GuardedFile private_output(const fs::path& path, const fs::path& folder) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os_error(errno, path.string());
    return storage::GuardedFile(fd, folder);
}

age::X25519Identity parse_identity(std::string_view text) {
    try {
        return age::X25519Identity::parse(text);
    } catch (const Error&) {
        throw Error("Invalid Kubernetes archive key");
    }
}

Index read_index(io::Source& decrypted) {
    ZeroingBuffer text;
    read_up_to(decrypted, text, MAX_PLAINTEXT + 1);
    if (text.size() > MAX_PLAINTEXT) throw Error("Kubernetes archive index size exceeded");
    Index index;
    try {
        json::Value value = json::parse(text.view());
        json::Object object(value, "struct Index");
        index.format = object.required<std::string>("format");
        const json::Value* identity = object.find("identity");
        if (!identity) throw json::missing_field("identity");
        if (!identity->is_string()) throw json::invalid_type(*identity, "a string");
        index.identity = SecretString(identity->get_ref<const std::string&>());
        auto& held = const_cast<std::string&>(identity->get_ref<const std::string&>());
        // The SecretString has been built by now, so the parsed tree's own copy of the key is
        // overwritten in place. The cast is allowed because value itself is not const.
        sodium_memzero(held.data(), held.size());
        index.objects = object.list("objects", Record::from_json);
    } catch (const Error&) {
        throw Error("Invalid Kubernetes archive index");
    }
    if (index.format != INDEX_FORMAT || index.objects.empty() || index.objects.size() > MAX_RECORDS)
        throw Error("Invalid Kubernetes archive index");
    // The set holds views into the records' strings, so index.objects must not change while it is
    // in use.
    std::unordered_set<std::string_view> files;
    for (const Record& record : index.objects)
        if (!object_path(record.file) || !files.insert(record.file).second)
            throw Error("Invalid Kubernetes object path");
    return index;
}

// Reading the header leaves buffered_ at the start of the payload, where decryptor_ carries on.
// The password's length is tested before the scrypt identity is built.
IndexDecryptor::IndexDecryptor(io::Source& encrypted, std::string_view password) : buffered_(encrypted, 8192) {
    age::Header header = age::read_header(buffered_);
    if (header.stanzas.size() != 1 || header.stanzas.front().type != "scrypt")
        throw Error("Invalid Kubernetes archive protection");
    if (!valid_password(password)) throw Error(std::string(PASSWORD_MESSAGE));
    identity_.emplace(password, INDEX_WORK_FACTOR);
    decryptor_.emplace(buffered_, header, *identity_);
}

}  // namespace wick_core::kubernetes
