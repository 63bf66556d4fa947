/*
 * Binds the source description and its SSH sign-in choice to JSON through two constexpr field
 * tables, and checks single fields on request. Readers and writers of a type share one table, so
 * the name, place and default handling of a key are stated once. Reading does not run the
 * validators: a parsed value may still hold an unknown method or a lane count out of range until
 * the caller invokes the check it needs.
 */
#include "wick_core/source/config.hpp"

#include <sys/stat.h>

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/text.hpp"

namespace wick_core::source {

namespace {

// Whether `path` names an existing regular file, following symbolic links.
// A path with a NUL byte names nothing: the system call would only see the
// part in front of it.
bool is_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    // A failed call, for example on a missing file, gives false just as a directory does; `info`
    // is looked at only after success.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

constexpr auto SSH_AUTH = json::record<SshAuth>("struct SshAuth",
                                                json::field("method", &SshAuth::method).defaulted(),
                                                json::field("private_key", &SshAuth::private_key).defaulted());

// `kind` and `root` are required; a missing one is reported after every
// present value has been type-checked, `kind` before `root`.
using C = SourceConfig;
// The order of the fields is part of the stored format: a description given as a sequence is read
// by position, so a key inserted in the middle would shift the values after it.
constexpr auto SOURCE_CONFIG =
    json::record<C>("struct SourceConfig",
                    json::field("kind", &C::kind),
                    json::field("root", &C::root),
                    json::field("host", &C::host).defaulted(),
                    json::field("port", &C::port).defaulted(),
                    json::field("username", &C::username).defaulted(),
                    json::field("host_key", &C::host_key).defaulted(),
                    json::field("http", &C::http).defaulted(),
                    json::field("auth", &C::auth).defaulted(),
                    json::field("ftp", &C::ftp).defaulted(),
                    json::field("s3", &C::s3).defaulted().omit_default(),
                    json::field("parallel_downloads", &C::parallel_downloads).defaulted());

}  // namespace

void SshAuth::validate() const {
    if (method == "key") {
        // The order of the tests matters: `empty` guards `front`, which is undefined on an empty
        // string, and the file system is asked only about absolute paths. "keys/id" is refused
        // without a system call.
        if (private_key.empty() || private_key.front() != '/' || !is_regular_file(private_key))
            throw Error(std::string(i18n::text("Выберите файл приватного SSH-ключа или укажите абсолютный путь к нему",
                                               "Choose an SSH private key file or enter its absolute path")));
        return;
    }
    // `private_key` is not examined here, so a path left over from method "key" does not block the
    // other two.
    if (method == "password" || method == "agent") return;
    throw Error(std::string(i18n::text("Неизвестный способ входа SSH", "Unknown SSH authentication method")));
}

SshAuth SshAuth::from_json(const json::Value& value) { return SSH_AUTH.read(value); }

SshAuth SshAuth::parse(std::string_view text) { return SSH_AUTH.parse(text); }

SshAuth SshAuth::parse(std::span<const std::uint8_t> bytes) { return parse(text::as_text(bytes)); }

json::Ordered SshAuth::to_json() const { return SSH_AUTH.write(*this); }

std::string SshAuth::compact() const { return SSH_AUTH.compact(*this); }

// Both ends are included: 1 and 16 pass, 0 and 17 throw. The separate `http.parallel_downloads` is
// not covered; `HttpOptions::validate` checks that one.
void SourceConfig::validate_parallel_downloads() const {
    if (parallel_downloads < 1 || parallel_downloads > 16)
        throw Error(std::string(i18n::text("Число параллельных загрузок должно быть от 1 до 16",
                                           "Set between 1 and 16 parallel downloads")));
}

SourceConfig SourceConfig::from_json(const json::Value& value) { return SOURCE_CONFIG.read(value); }

SourceConfig SourceConfig::parse(std::string_view text) { return SOURCE_CONFIG.parse(text); }

SourceConfig SourceConfig::parse(std::span<const std::uint8_t> bytes) { return parse(text::as_text(bytes)); }

json::Ordered SourceConfig::to_json() const { return SOURCE_CONFIG.write(*this); }

std::string SourceConfig::compact() const { return SOURCE_CONFIG.compact(*this); }

void validate_remote_path(std::string_view path) {
    // The length counts bytes, so a Cyrillic letter in UTF-8 uses two of the 4096. "/" alone
    // passes.
    if (path.empty() || path.size() > 4096 || path.front() != '/' || path.find('\0') != std::string_view::npos)
        throw Error(std::string(i18n::text("Выберите папку на сервере или укажите абсолютный путь",
                                           "Choose a folder on the server or enter an absolute path")));
}

}  // namespace wick_core::source
