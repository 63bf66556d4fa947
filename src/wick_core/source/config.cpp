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

SshAuth SshAuth::parse(std::string_view text) { return from_json(json::parse(text)); }

SshAuth SshAuth::parse(std::span<const std::uint8_t> bytes) { return parse(as_text(bytes)); }

json::Ordered SshAuth::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["method"] = method;
    out["private_key"] = private_key;
    return out;
}

std::string SshAuth::compact() const { return json::compact(to_json()); }

void SourceConfig::validate_parallel_downloads() const {
    if (parallel_downloads < 1 || parallel_downloads > 16)
        throw Error(std::string(i18n::text("Число параллельных загрузок должно быть от 1 до 16",
                                           "Set between 1 and 16 parallel downloads")));
}

SourceConfig SourceConfig::from_json(const json::Value& value) {
    json::Object object(value, "struct SourceConfig",
                        {"kind", "root", "host", "port", "username", "host_key", "http", "auth", "ftp", "s3",
                         "parallel_downloads"});
    // Every present field is read (and type-checked) first; missing required
    // fields are reported after that, `kind` before `root`.
    SourceConfig config;
    const json::Value* kind = object.find("kind");
    const json::Value* root = object.find("root");
    if (kind) config.kind = json::as<std::string>(*kind);
    if (root) config.root = json::as<std::string>(*root);
    config.host = object.defaulted<std::string>("host", {});
    config.port = object.defaulted<std::uint16_t>("port", config.port);
    config.username = object.defaulted<std::string>("username", {});
    config.host_key = object.defaulted<std::string>("host_key", {});
    if (const auto* http = object.find("http")) config.http = web::HttpOptions::from_json(*http);
    if (const auto* auth = object.find("auth")) config.auth = SshAuth::from_json(*auth);
    if (const auto* ftp = object.find("ftp")) config.ftp = ftp::FtpOptions::from_json(*ftp);
    if (const auto* s3 = object.find("s3")) config.s3 = s3::Options::from_json(*s3);
    config.parallel_downloads = object.defaulted<std::uint64_t>("parallel_downloads", config.parallel_downloads);
    if (!kind) throw json::missing_field("kind");
    if (!root) throw json::missing_field("root");
    return config;
}

SourceConfig SourceConfig::parse(std::string_view text) { return from_json(json::parse(text)); }

SourceConfig SourceConfig::parse(std::span<const std::uint8_t> bytes) { return parse(as_text(bytes)); }

json::Ordered SourceConfig::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["kind"] = kind;
    out["root"] = root;
    out["host"] = host;
    out["port"] = port;
    out["username"] = username;
    out["host_key"] = host_key;
    out["http"] = http.to_json();
    out["auth"] = auth.to_json();
    out["ftp"] = ftp.to_json();
    if (!s3.is_default()) out["s3"] = s3.to_json();
    out["parallel_downloads"] = parallel_downloads;
    return out;
}

std::string SourceConfig::compact() const { return json::compact(to_json()); }

void validate_remote_path(std::string_view path) {
    if (path.empty() || path.size() > 4096 || path.front() != '/' || path.find('\0') != std::string_view::npos)
        throw Error(std::string(i18n::text("Выберите папку на сервере или укажите абсолютный путь",
                                           "Choose a folder on the server or enter an absolute path")));
}

}  // namespace wick_core::source
