// libFuzzer target for the URL parser: any input must parse or fail without
// a memory error, and a parsed URL's serialisation must parse again to the
// same serialisation (alone and against a base).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wick_core/url.hpp"

using wick_core::url::Url;

namespace {

void check_round_trip(const Url& url) {
    const std::string href = url.href();
    const auto again = Url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(stderr, "serialisation does not parse back: %s -> %s\n", href.c_str(),
                     again ? again->href().c_str() : "(failure)");
        std::abort();
    }
    (void)url.origin();
    (void)url.host();
    (void)url.search();
    (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Url base = *Url::parse("https://user:pass@example.com:8080/a/b/c?q#f");
    static const Url file_base = *Url::parse("file:///C:/dir/file");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto url = Url::parse(input)) check_round_trip(*url);
    if (const auto url = Url::parse(input, &base)) check_round_trip(*url);
    if (const auto url = Url::parse(input, &file_base)) check_round_trip(*url);
    (void)wick_core::url::domain_to_ascii(input);
    return 0;
}
