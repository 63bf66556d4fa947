// The one strict JSON reader of the engine and helpers for writers.
//
// Reading refuses a key given twice in one object, names the expected type in
// its errors, and leaves unknown keys to be skipped by the record readers.
// Writers build `Ordered` values, which keep the order keys were added in.
// Records describe their fields once in a field table (json_record.hpp); the
// pieces here are what that table and the few hand-written readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wick_core/error.hpp"

namespace wick_core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses a whole JSON text. Errors: a key twice ("duplicate field `k`"),
// malformed text, trailing characters.
Value parse(std::string_view text);

// Serialises compactly (no spaces or line breaks) or pretty (two-space
// indentation), UTF-8.
std::string compact(const Ordered& value);
std::string pretty(const Ordered& value);

// A short description of a JSON value for error texts, such as `string "x"`,
// `integer `5``, `map`, `sequence`, `null`, `boolean `true``.
std::string describe(const Value& value);

// A value of the wrong type or out of range. When the value came from a
// text read by `read` (or a described record's `parse`), the message ends
// in " (at byte N)", N counting from 0 to the value's first byte, the form
// parse errors name their byte in; a value built in code, or read through
// `parse` and a reader of its own, has no position.
class ValueError final : public Cause {
public:
    ValueError(std::string text, const Value* value, std::optional<std::size_t> offset = std::nullopt)
        : text_(std::move(text)), value_(value), offset_(offset) {}
    std::string message() const override;
    const std::string& text() const { return text_; }
    // The value the error is about; compared by address only, never read.
    const Value* value() const { return value_; }
    std::optional<std::size_t> offset() const { return offset_; }

private:
    std::string text_;
    const Value* value_;
    std::optional<std::size_t> offset_;
};

// "invalid type: <what>, expected <expected>"
Error invalid_type(const Value& value, std::string_view expected);
// "missing field `key`"
Error missing_field(std::string_view key);
// "invalid value: <what>, expected <expected>"
Error invalid_value(const Value& value, std::string_view expected);
// "invalid length <n>, expected <expected>", for an array of `value.size()`
// elements.
Error invalid_length(const Value& value, std::string_view expected);

// The byte offset at which `target` (a value inside `root`) starts in
// `text`, the text `root` was parsed from; none when `target` is not part of
// `root`. Walks the text, so it is meant for error paths.
std::optional<std::size_t> offset_of(std::string_view text, const Value& root, const Value* target);
// `error` with the position of its innermost ValueError filled in, when
// that error's value lies in `root`.
Error located(Error error, std::string_view text, const Value& root);

namespace detail {
template <class T>
constexpr std::string_view expected_name() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else return "a value";
}
}  // namespace detail

// Converts one value to a scalar type, with the type-named error.
template <class T>
T as(const Value& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) throw invalid_type(value, detail::expected_name<T>());
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) throw invalid_type(value, detail::expected_name<T>());
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) throw invalid_type(value, detail::expected_name<T>());
        return value.get<double>();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        // A value built in code holds a non-negative integer as a signed one;
        // only the number counts, not how it is held.
        if (value.is_number_integer()) {
            if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
                throw invalid_value(value, detail::expected_name<T>());
            auto v = value.get<std::uint64_t>();
            if (v > std::numeric_limits<T>::max()) throw invalid_value(value, detail::expected_name<T>());
            return static_cast<T>(v);
        }
        throw invalid_type(value, detail::expected_name<T>());
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            auto v = value.get<std::int64_t>();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                throw invalid_value(value, detail::expected_name<T>());
            return static_cast<T>(v);
        }
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw invalid_value(value, detail::expected_name<T>());
            return static_cast<T>(v);
        }
        throw invalid_type(value, detail::expected_name<T>());
    } else {
        static_assert(sizeof(T) == 0, "unsupported JSON scalar type");
    }
}

// Reads the fields of one JSON object as a named record ("struct Event").
// Unknown keys are simply never asked for.
class Object {
public:
    // Throws "invalid type: ..., expected struct Name" unless `value` is an object.
    Object(const Value& value, std::string_view expected);
    // Also accepts the sequence form of a record: an array holding the field
    // values in the order of `fields` (missing trailing elements are absent
    // fields; more elements than fields is an error). The keys must outlive
    // the reader (string literals do).
    Object(const Value& value, std::string_view expected, std::initializer_list<std::string_view> fields);
    Object(const Value& value, std::string_view expected, std::span<const std::string_view> fields);

    // The raw field, or nullptr when absent.
    const Value* find(std::string_view key) const;

    template <class T>
    T required(std::string_view key) const {
        const Value* field = find(key);
        if (!field) throw missing_field(key);
        return as<T>(*field);
    }

    // Absent or null → none.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Value* field = find(key);
        if (!field || field->is_null()) return std::nullopt;
        return as<T>(*field);
    }

    // Absent → `fallback`; null is a type error, as for a required field.
    template <class T>
    T defaulted(std::string_view key, T fallback) const {
        const Value* field = find(key);
        if (!field) return fallback;
        return as<T>(*field);
    }

    // A required array; each element passes through `read`.
    template <class F>
    auto list(std::string_view key, F&& read) const {
        const Value* field = find(key);
        if (!field) throw missing_field(key);
        return list_of(*field, read);
    }

    // Required fields whose absence is reported only by `finish`: a reader
    // asks for its fields in key order and calls `finish` last, so that a
    // wrong value anywhere in the object is named before a missing key, and
    // of the missing keys the first in key order. A missing field reads as
    // null (`need_field`), a value-initialised T (`need`) or an empty list.
    const Value* need_field(std::string_view key) const {
        const Value* field = find(key);
        if (!field && !missing_) missing_ = key;
        return field;
    }

    template <class T>
    T need(std::string_view key) const {
        const Value* field = need_field(key);
        return field ? as<T>(*field) : T{};
    }

    template <class F>
    auto need_list(std::string_view key, F&& read) const {
        const Value* field = need_field(key);
        return field ? list_of(*field, read) : decltype(list_of(*field, read)){};
    }

    // Throws "missing field `key`" for the first required field that `need`,
    // `need_field` or `need_list` did not find.
    void finish() const {
        if (missing_) throw missing_field(*missing_);
    }

    template <class F>
    static auto list_of(const Value& value, F&& read) {
        using T = std::invoke_result_t<F&, const Value&>;
        if (!value.is_array()) throw invalid_type(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(read(element));
        return out;
    }

    std::string_view expected() const { return expected_; }

private:
    void take_sequence(std::span<const std::string_view> fields);

    const Value& value_;
    std::string_view expected_;
    // The sequence form: each present element under its key, in order. The
    // elements stay in the document so that errors can name their place.
    std::vector<std::pair<std::string_view, const Value*>> elements_;
    mutable std::optional<std::string_view> missing_;  // keys are literals of the reader
};

// Reads a whole text as one record; a wrong value's error names its byte
// (see ValueError).
template <class F>
auto read(std::string_view text, F&& reader) {
    Value value = parse(text);
    try {
        return reader(value);
    } catch (Error& error) {
        throw located(std::move(error), text, value);
    }
}

}  // namespace wick_core::json
