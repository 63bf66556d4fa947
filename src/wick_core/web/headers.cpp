/*
 * Looks up headers by a linear scan in list order, with one ASCII-only case folding shared by the
 * lookups. Results point into the list, so they hold only while it is alive and unchanged.
 */
#include "wick_core/web/headers.hpp"

namespace wick_core::web::http {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Adding 32 turns 'A' (65) into 'a' (97). No locale is consulted, so the bytes of
        // non-ASCII letters must be identical.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

const std::string* ResponseHeaders::first(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (ascii_iequal(key, name)) return &value;
    return nullptr;
}

std::vector<std::string_view> ResponseHeaders::all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : fields)
        if (ascii_iequal(key, name)) values.emplace_back(value);
    return values;
}

const RequestHeader* Request::find(std::string_view name) const {
    for (const auto& header : headers)
        if (ascii_iequal(header.name, name)) return &header;
    return nullptr;
}

bool visible_ascii(std::string_view text) {
    // Empty text passes, and bytes from 128 up fail, so UTF-8 beyond ASCII is refused.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

}  // namespace wick_core::web::http
