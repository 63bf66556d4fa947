// Records described once: a table of a record's fields from which both its
// ordered writer and its strict reader are derived, so that no key is spelt
// twice and the writer, the reader and the sequence form cannot drift apart.
//
// A record lists its fields in the order of their JSON keys, next to its
// reader and writer (in the .cpp, where the members are complete):
//
//     const auto EVENT = json::record<Event>("struct Event",
//         json::field("phase", &Event::phase),
//         json::field("bytes", &Event::bytes),
//         json::field("total", &Event::total),              // std::optional: null when absent
//         json::field("role", &Event::role).with(role_from_json, role_to_json),
//         json::field("lanes", &Event::lanes).defaulted(),  // missing: the default record's value
//         json::field("tags", &Event::tags).defaulted().omit_default());
//
//     json::Ordered Event::to_json() const { return EVENT.write(*this); }
//     Event Event::from_json(const json::Value& value) { return EVENT.read(value); }
//     Event Event::parse(std::string_view text) { return EVENT.parse(text); }
//
// Writing gives an object with the keys in table order.
//
// Reading:
// 1. The value must be an object, or an array holding the values in table
//    order (missing trailing elements are missing keys, more elements than
//    fields fail with "invalid length ..."); anything else fails with
//    "invalid type: ..., expected <the record's name>". `objects_only()`
//    refuses the array form.
// 2. Keys match exactly; unknown keys are skipped (and lost on the next
//    write); a key twice is refused by the parser.
// 3. Fields are read in table order and the first wrong value fails, with
//    the converter's type error (" (at byte N)" added when read from text).
// 4. A missing key of a field that is neither defaulted nor optional is
//    reported after every present value has been read, the first missing
//    key in table order: a wrong value anywhere is named before a missing
//    key. `missing_at_once()` on the record reports a missing key where it
//    is met instead, before the values of later keys are looked at.
//
// Field options:
// - `defaulted()`: a missing key keeps the value a default-constructed
//   record has (its member initialiser); null is still a type error.
// - std::optional<T> members are defaulted by themselves: a missing key or
//   null reads as none; none is written as null.
// - `omit_default()`: written only when it differs from the default
//   record's value (for optional members: left out when none).
// - `with(read, write)`: the converter of the value, `T read(const Value&)`
//   and `Ordered write(const T&)`; for optional members, of the value inside.
//
// Converted without help: bool, std::string, the integer types (range
// checked; unsigned ones refuse negative numbers) and double; records with
// `static R from_json(const json::Value&)` and `json::Ordered to_json() const`
// (their description's reader and writer); std::vector, std::set and
// std::unordered_set of convertible values (an array); std::pair (an array
// of two); std::map<std::string, T> (an object). A type used in many records
// may specialise `json::Convert<T>` instead of repeating `with`.
//
// Descriptions are immutable values; reading and writing may run on any
// thread.
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wick_core/json.hpp"

namespace wick_core::json {

// How values of T are read and written: `static T read(const Value&)` and
// `static Ordered write(const T&)`.
template <class T>
struct Convert;

template <class T>
concept Scalar = std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, double> ||
                 (std::is_integral_v<T> && !std::same_as<T, char>);

template <class T>
concept DescribedRecord = requires(const T& record, const Value& value) {
    { T::from_json(value) } -> std::same_as<T>;
    { record.to_json() } -> std::same_as<Ordered>;
};

template <Scalar T>
struct Convert<T> {
    static T read(const Value& value) { return as<T>(value); }
    static Ordered write(const T& value) { return Ordered(value); }
};

template <DescribedRecord T>
struct Convert<T> {
    static T read(const Value& value) { return T::from_json(value); }
    static Ordered write(const T& value) { return value.to_json(); }
};

namespace detail {

template <class Container>
struct ConvertList {
    using Element = typename Container::value_type;

    static Container read(const Value& value) {
        if (!value.is_array()) throw invalid_type(value, "a sequence");
        Container out;
        if constexpr (requires { out.reserve(value.size()); }) out.reserve(value.size());
        for (const auto& element : value) {
            if constexpr (requires { out.push_back(Convert<Element>::read(element)); })
                out.push_back(Convert<Element>::read(element));
            else
                out.insert(Convert<Element>::read(element));
        }
        return out;
    }
    static Ordered write(const Container& values) {
        Ordered out = Ordered::array();
        for (const auto& element : values) out.push_back(Convert<Element>::write(element));
        return out;
    }
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
struct Inner {
    using type = T;
};
template <class T>
struct Inner<std::optional<T>> {
    using type = T;
};

// Marks a field that converts its value with Convert<T>.
struct ByType {};

}  // namespace detail

template <class T, class A>
struct Convert<std::vector<T, A>> : detail::ConvertList<std::vector<T, A>> {};
template <class T, class C, class A>
struct Convert<std::set<T, C, A>> : detail::ConvertList<std::set<T, C, A>> {};
template <class T, class H, class E, class A>
struct Convert<std::unordered_set<T, H, E, A>> : detail::ConvertList<std::unordered_set<T, H, E, A>> {};

template <class A, class B>
struct Convert<std::pair<A, B>> {
    static std::pair<A, B> read(const Value& value) {
        constexpr std::string_view kExpected = "a tuple of size 2";
        if (!value.is_array()) throw invalid_type(value, kExpected);
        if (value.size() != 2) throw invalid_length(value, kExpected);
        return {Convert<A>::read(value[0]), Convert<B>::read(value[1])};
    }
    static Ordered write(const std::pair<A, B>& pair) {
        return Ordered::array({Convert<A>::write(pair.first), Convert<B>::write(pair.second)});
    }
};

template <class T, class C, class A>
struct Convert<std::map<std::string, T, C, A>> {
    static std::map<std::string, T, C, A> read(const Value& value) {
        if (!value.is_object()) throw invalid_type(value, "a map");
        std::map<std::string, T, C, A> out;
        for (auto it = value.begin(); it != value.end(); ++it) out.emplace(it.key(), Convert<T>::read(it.value()));
        return out;
    }
    static Ordered write(const std::map<std::string, T, C, A>& values) {
        Ordered out = Ordered::object();
        for (const auto& [key, value] : values) out[key] = Convert<T>::write(value);
        return out;
    }
};

// The options of one field (see the header comment).
struct FieldOptions {
    bool defaulted = false;
    bool omit_default = false;
};

// One described field: its key, the member, its options and its converter.
// Built by `field` and its option calls; the options are part of the type so
// that a record pays only for what it uses.
template <class R, class T, FieldOptions O = FieldOptions{detail::is_optional<T>, false}, class Read = detail::ByType,
          class Write = detail::ByType>
struct Field {
    using Record = R;
    using Member = T;
    using Inner = typename detail::Inner<T>::type;
    static constexpr FieldOptions options = O;

    std::string_view key;
    T R::*member;
    Read read_with{};
    Write write_with{};

    constexpr auto defaulted() const {
        return Field<R, T, FieldOptions{true, O.omit_default}, Read, Write>{key, member, read_with, write_with};
    }
    constexpr auto omit_default() const {
        return Field<R, T, FieldOptions{O.defaulted, true}, Read, Write>{key, member, read_with, write_with};
    }
    template <class R2, class W2>
    constexpr auto with(R2 read, W2 write) const {
        return Field<R, T, O, R2, W2>{key, member, read, write};
    }

    Inner read_value(const Value& value) const {
        if constexpr (std::is_same_v<Read, detail::ByType>) return Convert<Inner>::read(value);
        else return read_with(value);
    }
    Ordered write_value(const Inner& value) const {
        if constexpr (std::is_same_v<Write, detail::ByType>) return Convert<Inner>::write(value);
        else return Ordered(write_with(value));
    }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return Field<R, T>{key, member};
}

// A described record: its expectation text ("struct Name") and its fields.
template <class R, class... Fields>
class Record {
    static_assert((std::is_same_v<typename Fields::Record, R> && ...), "every field must be a member of the record");

public:
    constexpr Record(std::string_view expected, Fields... fields)
        : expected_(expected), fields_(fields...), keys_{fields.key...} {}

    // The array form is refused: only an object reads.
    constexpr Record objects_only() const {
        Record out = *this;
        out.sequence_ = false;
        return out;
    }
    // A missing key fails where it is met (see the header comment).
    constexpr Record missing_at_once() const {
        Record out = *this;
        out.at_once_ = true;
        return out;
    }

    Ordered write(const R& record) const {
        Ordered out = Ordered::object();
        std::apply([&](const auto&... field) { (write_field(field, record, out), ...); }, fields_);
        return out;
    }
    std::string compact(const R& record) const { return json::compact(write(record)); }
    std::string pretty(const R& record) const { return json::pretty(write(record)); }

    R read(const Value& value) const {
        const Object object = sequence_ ? Object(value, expected_, std::span<const std::string_view>(keys_))
                                        : Object(value, expected_);
        R out{};
        std::optional<std::string_view> missing;
        std::apply([&](const auto&... field) { (read_field(field, object, out, missing), ...); }, fields_);
        if (missing) throw missing_field(*missing);
        return out;
    }
    // The whole text as one record; errors of wrong values name their byte.
    R parse(std::string_view text) const {
        return json::read(text, [this](const Value& value) { return read(value); });
    }

    std::string_view expected() const { return expected_; }
    std::span<const std::string_view> keys() const { return keys_; }

private:
    static const R& defaults() {
        static const R value{};
        return value;
    }

    template <class F>
    static void write_field(const F& field, const R& record, Ordered& out) {
        const auto& value = record.*field.member;
        if constexpr (F::options.omit_default)
            if (value == defaults().*field.member) return;
        std::string key(field.key);
        if constexpr (detail::is_optional<typename F::Member>)
            out[key] = value ? field.write_value(*value) : Ordered(nullptr);
        else
            out[key] = field.write_value(value);
    }

    template <class F>
    void read_field(const F& field, const Object& object, R& out, std::optional<std::string_view>& missing) const {
        const Value* value = object.find(field.key);
        if (!value) {
            if constexpr (F::options.defaulted) return;
            if (at_once_) throw missing_field(field.key);
            if (!missing) missing = field.key;
            return;
        }
        auto& member = out.*field.member;
        if constexpr (detail::is_optional<typename F::Member>) {
            if (value->is_null()) {
                member.reset();
                return;
            }
        }
        member = field.read_value(*value);
    }

    std::string_view expected_;
    std::tuple<Fields...> fields_;
    std::array<std::string_view, sizeof...(Fields)> keys_;
    bool sequence_ = true;
    bool at_once_ = false;
};

// Describes record R: `json::record<R>("struct R", json::field(...), ...)`.
template <class R, class... Fields>
constexpr Record<R, Fields...> record(std::string_view expected, Fields... fields) {
    return Record<R, Fields...>(expected, fields...);
}

}  // namespace wick_core::json
