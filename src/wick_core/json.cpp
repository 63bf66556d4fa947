#include "wick_core/json.hpp"

#include <fmt/format.h>

namespace wick_core::json {

namespace {

// Builds a document through the SAX interface so that a key given twice in
// one object can be refused (the DOM parser silently keeps the last one).
class StrictBuilder {
public:
    explicit StrictBuilder(Value& root) : root_(root) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
    bool string(std::string& v) { return put(Value(std::move(v))); }
    bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }

    bool start_object(std::size_t) {
        Value* slot = place(Value::object());
        if (!slot) return false;
        stack_.push_back(slot);
        return true;
    }
    bool key(std::string& k) {
        Value& object = *stack_.back();
        if (object.contains(k)) {
            error_ = Error(fmt::format("duplicate field `{}`", k));
            return false;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Value* slot = place(Value::array());
        if (!slot) return false;
        stack_.push_back(slot);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) {
            std::string what = ex.what();
            // Drop the library's "[json.exception.parse_error.101] " prefix.
            if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
            error_ = Error(fmt::format("{} (at byte {})", what, position));
        }
        return false;
    }

    std::optional<Error>& error() { return error_; }

private:
    bool put(Value v) { return place(std::move(v)) != nullptr; }

    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto [it, inserted] = parent.emplace(std::move(key_), std::move(v));
        return &it.value();
    }

    Value& root_;
    std::vector<Value*> stack_;
    std::string key_;
    std::optional<Error> error_;
};

}  // namespace

Value parse(std::string_view text) {
    Value root;
    StrictBuilder builder(root);
    bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok || builder.error()) {
        if (builder.error()) throw *builder.error();
        throw Error("malformed JSON");
    }
    return root;
}

std::string compact(const Ordered& value) {
    return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string pretty(const Ordered& value) {
    return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case Value::value_t::string: return fmt::format("string {}", value.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Value& value, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Object::Object(const Value& value, std::string_view expected) : value_(value), expected_(expected) {
    if (!value.is_object()) throw invalid_type(value, expected);
}

namespace {
Value positional(const Value& value, std::string_view expected, std::initializer_list<std::string_view> fields) {
    if (!value.is_array()) return Value();
    if (value.size() > fields.size())
        throw Error(fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected,
                                fields.size()));
    Value object = Value::object();
    auto name = fields.begin();
    for (const auto& element : value) object[std::string(*name++)] = element;
    return object;
}
}  // namespace

Object::Object(const Value& value, std::string_view expected, std::initializer_list<std::string_view> fields)
    : positional_(positional(value, expected, fields)),
      value_(value.is_array() ? positional_ : value),
      expected_(expected) {
    if (!value_.is_object()) throw invalid_type(value_, expected);
}

const Value* Object::find(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

}  // namespace wick_core::json
