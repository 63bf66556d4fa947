/*
 * Maps the S3 settings record to and from JSON. Both readers and writers go through one field
 * table, `OPTIONS`, so a key added there is read and written alike.
 */
#include "wick_core/source/s3_options.hpp"

#include "wick_core/json_record.hpp"
#include "wick_core/text.hpp"

namespace wick_core::s3 {

namespace {

// With every field `defaulted`, `{}` reads as a record for which `is_default` holds.
constexpr auto OPTIONS = json::record<Options>("struct Options",
                                               json::field("region", &Options::region).defaulted(),
                                               json::field("endpoint", &Options::endpoint).defaulted(),
                                               json::field("include_versions", &Options::include_versions).defaulted());

}  // namespace

Options Options::from_json(const json::Value& value) { return OPTIONS.read(value); }

Options Options::parse(std::string_view text) { return OPTIONS.parse(text); }

Options Options::parse(std::span<const std::uint8_t> bytes) {
    return parse(text::as_text(bytes));
}

json::Ordered Options::to_json() const { return OPTIONS.write(*this); }

std::string Options::compact() const { return OPTIONS.compact(*this); }

}  // namespace wick_core::s3
