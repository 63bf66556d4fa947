// libFuzzer target for the strict JSON layer and the crawl record readers:
// any input must read or fail with an Error, never crash, and a record that
// reads must read back equal from its own compact form. The position finder
// must find the last value of any document where that value starts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wick_core/json.hpp"
#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/web/report.hpp"

namespace {

template <class Record>
void check(const wick_core::json::Value& value) {
    Record record;
    try {
        record = Record::from_json(value);
    } catch (const wick_core::Error&) {
        return;
    }
    const std::string text = record.compact();
    try {
        if (Record::parse(text) == record) return;
    } catch (const wick_core::Error& error) {
        std::fprintf(stderr, "written record does not read back: %s\n", error.full().c_str());
        std::abort();
    }
    std::fprintf(stderr, "written record reads back different: %s\n", text.c_str());
    std::abort();
}

// The value reached by always taking the last element or member.
void check_position(std::string_view text, const wick_core::json::Value& root) {
    const wick_core::json::Value* last = &root;
    while ((last->is_array() || last->is_object()) && !last->empty()) last = &last->back();
    const auto offset = wick_core::json::offset_of(text, root, last);
    const char first = offset && *offset < text.size() ? text[*offset] : '\0';
    const bool fits = last->is_object()   ? first == '{'
                      : last->is_array()  ? first == '['
                      : last->is_string() ? first == '"'
                      : last->is_null()   ? first == 'n'
                      : last->is_boolean() ? first == 't' || first == 'f'
                                           : first == '-' || (first >= '0' && first <= '9');
    if (fits) return;
    std::fprintf(stderr, "the last value was not found where it starts\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace web = wick_core::web;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    wick_core::json::Value value;
    try {
        value = wick_core::json::parse(text);
    } catch (const wick_core::Error&) {
        return 0;
    }
    check_position(text, value);
    check<web::HttpOptions>(value);
    check<web::browser::RequestHeaders>(value);
    check<web::persistence::RequestKey>(value);
    check<web::Issue>(value);
    check<web::Resource>(value);
    check<web::Report>(value);
    check<web::Job>(value);
    check<web::Checkpoint>(value);
    check<web::WebSummary>(value);
    return 0;
}
