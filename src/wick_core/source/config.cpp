#include "wick_core/source/config.hpp"

#include <sys/stat.h>

#include "wick_core/i18n.hpp"

namespace wick_core::source {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether `path` names an existing regular file, following symbolic links.
// A path with a NUL byte names nothing: the system call would only see the
// part in front of it.
bool is_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void SshAuth::validate() const {
    if (method == "key") {
        if (private_key.empty() || private_key.front() != '/' || !is_regular_file(private_key))
            throw Error(std::string(i18n::text("Выберите файл приватного SSH-ключа или укажите абсолютный путь к нему",
                                               "Choose an SSH private key file or enter its absolute path")));
        return;
    }
    if (method == "password" || method == "agent") return;
    throw Error(std::string(i18n::text("Неизвестный способ входа SSH", "Unknown SSH authentication method")));
}

SshAuth SshAuth::from_json(const json::Value& value) {
    json::Object object(value, "struct SshAuth", {"method", "private_key"});
    SshAuth auth;
    auth.method = object.defaulted<std::string>("method", std::move(auth.method));
    auth.private_key = object.defaulted<std::string>("private_key", {});
    return auth;
}

SshAuth SshAuth::from_text(std::string_view text) { return from_json(json::parse(text)); }

SshAuth SshAuth::from_bytes(std::span<const std::uint8_t> bytes) { return from_text(as_text(bytes)); }

json::Ordered SshAuth::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["method"] = method;
    out["private_key"] = private_key;
    return out;
}

std::string SshAuth::to_text() const { return json::compact(to_json()); }

void validate_remote_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() != '/' || path.find('\0') != std::string_view::npos)
        throw Error(std::string(i18n::text("Выберите папку на сервере или укажите абсолютный путь",
                                           "Choose a folder on the server or enter an absolute path")));
}

}  // namespace wick_core::source
