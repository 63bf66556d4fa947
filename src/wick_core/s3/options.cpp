/*
 * Reads and writes the S3 options as JSON and checks a source configuration before it is used for
 * S3. One record description serves parsing and writing alike, so both agree on the keys.
 * `validate` is separate from parsing: it runs small yes-or-no tests over the bucket, region,
 * endpoint, prefix and access key ID, and throws a localised message for the first that fails.
 */
#include "wick_core/s3/options.hpp"

#include "wick_core/i18n.hpp"
#include "wick_core/json_record.hpp"
#include "wick_core/source/config.hpp"
#include "wick_core/url.hpp"

namespace wick_core::s3 {

namespace {

constexpr auto OPTIONS = json::record<Options>("struct Options",
                                               json::field("region", &Options::region).defaulted(),
                                               json::field("endpoint", &Options::endpoint).defaulted(),
                                               json::field("include_versions", &Options::include_versions).defaulted());

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

[[noreturn]] void refuse(std::string_view russian, std::string_view english) {
    throw Error(std::string(i18n::text(russian, english)));
}

// "my.bucket-1" passes, while "-logs" fails at its edge and "my..bucket" at its double dot.
bool valid_bucket(std::string_view name) {
    if (name.size() < 3 || name.size() > 63) return false;
    for (char c : name)
        if (!digit(c) && !lower(c) && c != '-' && c != '.') return false;
    const auto edge = [](char c) { return digit(c) || lower(c); };
    if (!edge(name.front()) || !edge(name.back())) return false;
    if (name.find("..") != std::string_view::npos) return false;
    // This ending is reserved for directory buckets, which are not general purpose buckets.
    return !name.ends_with("--x-s3");
}

bool valid_region(std::string_view region) {
    if (region.empty() || region.size() > 64) return false;
    for (char c : region)
        if (!digit(c) && !lower(c) && c != '-') return false;
    return true;
}

bool valid_endpoint(std::string_view endpoint) {
    if (endpoint.empty()) return true;
    const auto parsed = url::Url::parse(endpoint);
    // An empty query or fragment ("https://h/?") still counts as one.
    return parsed && parsed->scheme() == "https" && parsed->has_host() && !parsed->hostname().empty() &&
           parsed->username().empty() && parsed->password().empty() && !parsed->query() && !parsed->fragment();
}

bool valid_access_key_id(std::string_view id) {
    if (id.empty() || id.size() > 256) return false;
    for (char c : id)
        if (!letter(c) && !digit(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
    return true;
}

}  // namespace

Options Options::from_json(const json::Value& value) { return OPTIONS.read(value); }

Options Options::parse(std::string_view text) { return OPTIONS.parse(text); }

Options Options::parse(std::span<const std::uint8_t> bytes) {
    // The length goes along with the pointer, so the bytes need no terminating zero.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::Ordered Options::to_json() const { return OPTIONS.write(*this); }

std::string Options::compact() const { return OPTIONS.compact(*this); }

void validate(const source::SourceConfig& config) {
    if (!valid_bucket(config.host))
        refuse("Введите имя бакета S3 общего назначения", "Enter the name of a general purpose S3 bucket");
    // Required even when an endpoint is given.
    if (!valid_region(config.s3.region)) refuse("Введите регион S3", "Enter the S3 region");
    if (!valid_endpoint(config.s3.endpoint))
        refuse("Укажите адрес S3 по HTTPS без учётных данных, параметров и фрагмента",
               "Enter an HTTPS endpoint without credentials, query parameters, or a fragment");
    // Counted in bytes, not characters: 600 Cyrillic letters take 1200 bytes in UTF-8 and are
    // refused. Keys have the same limit in `list`, so a longer prefix could not match any key
    // accepted there.
    if (config.root.size() > 1024)
        refuse("Префикс S3 должен занимать не более 1024 байт", "The S3 prefix cannot exceed 1024 bytes");
    if (!valid_access_key_id(config.username))
        refuse("Введите идентификатор ключа доступа S3", "Enter an S3 access key ID");
}

}  // namespace wick_core::s3
