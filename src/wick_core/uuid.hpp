// Identifiers: random version-4 UUIDs in canonical text form.
#pragma once

#include <string>
#include <string_view>

namespace wick_core::uuid {

// A new random version-4 UUID: 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string new_v4();

// Whether `text` is a UUID written exactly in canonical form (parsing it and
// printing it again gives the same text).
bool is_canonical(std::string_view text);

}  // namespace wick_core::uuid
