// libFuzzer target for the strict JSON layer and the crawl record readers:
// any input must read or fail with an Error, never crash, and a record that
// reads must read back equal from its own compact form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wick_core/json.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace web = wick_core::web;
    wick_core::json::Value value;
    try {
        value = wick_core::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const wick_core::Error&) {
        return 0;
    }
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
