// The header lists of HTTP requests and responses as the crawler's helpers
// see them, independent of the HTTP client that sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/secret.hpp"

namespace wick_core::web::http {

// The headers of a response in the order received; names compare without
// regard to ASCII case.
struct ResponseHeaders {
    std::vector<std::pair<std::string, std::string>> fields;

    // The first value of `name`, or null.
    const std::string* first(std::string_view name) const;
    // Every value of `name`, in order.
    std::vector<std::string_view> all(std::string_view name) const;
};

struct Response {
    std::uint16_t status = 0;
    ResponseHeaders headers;
    std::optional<std::uint64_t> content_length;  // the declared body length
};

// One request header. Every value lives in a wiped buffer; a sensitive one is
// masked in diagnostics and kept out of header compression tables.
struct RequestHeader {
    std::string name;
    SecretString value;
    bool sensitive = false;
};

// A request being built.
struct Request {
    std::vector<RequestHeader> headers;

    // The first value of `name`, or null.
    const RequestHeader* find(std::string_view name) const;
};

// Whether two texts are equal when ASCII letters are compared without case.
bool ascii_iequal(std::string_view a, std::string_view b);

// Whether every byte is a tab or a visible ASCII character (32 to 126).
bool visible_ascii(std::string_view text);

}  // namespace wick_core::web::http
