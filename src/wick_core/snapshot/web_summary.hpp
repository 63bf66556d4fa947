// What the snapshot manifest and the catalog keep of a web capture: its
// counts, whether it is partial and the page it opens on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wick_core/json.hpp"

namespace wick_core::web {

struct WebSummary {
    std::uint64_t resources = 0;
    std::uint64_t issues = 0;
    bool partial = false;
    std::string entrypoint;

    json::Ordered to_json() const;
    std::string compact() const;
    static WebSummary from_json(const json::Value& value);
    static WebSummary parse(std::string_view text);

    friend bool operator==(const WebSummary&, const WebSummary&) = default;
};

}  // namespace wick_core::web
