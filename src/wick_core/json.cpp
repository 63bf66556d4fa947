/*
 * Turns JSON text into a document tree, and turns mistakes in that tree into errors that can point
 * at a byte of the text. Parsing drives a builder through the library's SAX callbacks, so a
 * repeated key stops it before a value is lost. Record readers then look up fields through
 * `Object`, which serves the object form and the array form alike and hands out pointers into the
 * tree. A value error carries such a pointer, and `located` later walks the original text beside
 * the tree to replace it with an offset. That works only while the tree is alive and unchanged.
 */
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

    // The stack holds pointers into the tree being built. They stay valid because a container
    // gains no further elements while one of its children is open, so an array can only reallocate
    // after the pointers to its children were popped.
    bool start_object(std::size_t) {
        Value* slot = place(Value::object());
        if (!slot) return false;
        stack_.push_back(slot);
        return true;
    }
    // The key waits in `key_` until its value arrives, and `place` then moves it into the object.
    // Returning false ends the parse at once.
    bool key(std::string& k) {
        Value& object = *stack_.back();
        if (object.contains(k)) {
            error_ = Error(fmt::format("duplicate field `{}`", escape_controls(k)));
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
    // An error recorded earlier is kept, so the first cause is the one reported.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_) {
            std::string what = ex.what();
            // Drop the library's "[json.exception.parse_error.101] " prefix.
            if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
            // The library quotes the bytes it last read, which may end inside
            // a character.
            error_ = Error(fmt::format("{} (at byte {})", escape_controls(what), position));
        }
        return false;
    }

    std::optional<Error>& error() { return error_; }

private:
    bool put(Value v) { return place(std::move(v)) != nullptr; }

    // Puts the value where the parse stands: as the root when nothing is open, at the end of an
    // open array, or under the pending key of an open object. The returned address is that of the
    // stored value, which the container callbacks push as the new parent.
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
        // `key` has already refused duplicates, so this inserts and never meets an existing entry.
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
    // The final `true` makes the parser refuse anything but whitespace after the document.
    bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok || builder.error()) {
        if (builder.error()) throw *builder.error();
        throw Error("malformed JSON");
    }
    return root;
}

std::string compact(const Ordered& value) {
    // An indent of -1 puts everything on one line. Invalid UTF-8 in a string is written as the
    // replacement character, where the library's default handler would throw.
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
        // `dump` supplies the quotes and escapes, so the text needs no backticks of its own.
        case Value::value_t::string: return fmt::format("string {}", value.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string ValueError::message() const {
    return offset_ ? fmt::format("{} (at byte {})", text_, *offset_) : text_;
}

Error invalid_type(const Value& value, std::string_view expected) {
    return Error::make<ValueError>(fmt::format("invalid type: {}, expected {}", describe(value), expected), &value);
}

Error invalid_value(const Value& value, std::string_view expected) {
    return Error::make<ValueError>(fmt::format("invalid value: {}, expected {}", describe(value), expected), &value);
}

Error invalid_length(const Value& value, std::string_view expected) {
    return Error::make<ValueError>(fmt::format("invalid length {}, expected {}", value.size(), expected), &value);
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// Follows the text and the tree in step. For the 2 in `{"a": [1, 2]}`, the walk opens the object
// at 0, reads the key, opens the array at 6, passes the 1 at 7 and returns 10.
std::optional<std::size_t> offset_of(std::string_view text, const Value& root, const Value* target) {
    // The text is known to be well formed (it parsed into `root`), so the
    // walk only needs to find where each value starts. It keeps its own
    // stack: a hostile document may nest deeper than the thread's stack.
    std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const auto skip_space = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    };
    const auto skip_string = [&] {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string.
        for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
            if (text[pos] == '\\') ++pos;
        ++pos;
    };
    struct Open {
        const Value* container;
        std::size_t next = 0;  // the next element of an array
    };
    std::vector<Open> open;
    const Value* next = &root;
    for (;;) {
        if (next) {
            skip_space();
            if (pos >= text.size()) return std::nullopt;
            // Tested before descending, so a container's offset is that of its opening bracket.
            if (next == target) return pos;
            const char c = text[pos];
            if (c == '{' || c == '[') {
                open.push_back({next});
                ++pos;
            } else if (c == '"') {
                skip_string();
            } else {
                while (pos < text.size() && std::string_view(",]} \t\n\r").find(text[pos]) == std::string_view::npos)
                    ++pos;
            }
            next = nullptr;
        }
        if (open.empty()) return std::nullopt;
        skip_space();
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == ',') {
            ++pos;
            skip_space();
        }
        if (pos >= text.size()) return std::nullopt;
        // Reached for an empty container as well as after the last element. `next` stays null, so
        // the following round carries on in the parent.
        if (text[pos] == '}' || text[pos] == ']') {
            ++pos;
            open.pop_back();
            continue;
        }
        Open& top = open.back();
        if (top.container->is_array()) {
            if (top.next >= top.container->size()) return std::nullopt;
            next = &(*top.container)[top.next++];
            continue;
        }
        const std::size_t start = pos;
        skip_string();
        if (pos > text.size()) return std::nullopt;
        std::string_view raw = text.substr(start, pos - start);
        std::string key = raw.find('\\') == std::string_view::npos ? std::string(raw.substr(1, raw.size() - 2))
                                                                 : Value::parse(raw).get<std::string>();
        skip_space();
        ++pos;  // the colon
        // Members are looked up by name because the tree keeps them sorted, not in text order.
        // Unique keys make the match unambiguous.
        auto it = top.container->find(key);
        if (it == top.container->end()) return std::nullopt;
        next = &*it;
    }
}

// The causes are const and shared, so the chain is rebuilt: with causes A, V, B and V the value
// error, the result is A, a copy of V with its offset, then B. The copy holds a null value
// pointer, so it no longer refers to the tree, which `read` destroys as the error leaves it.
Error located(Error error, std::string_view text, const Value& root) {
    const auto& causes = error.causes();
    for (std::size_t i = 0; i < causes.size(); ++i) {
        const auto* wrong = dynamic_cast<const ValueError*>(causes[i].get());
        if (!wrong || !wrong->value() || wrong->offset()) continue;
        auto offset = offset_of(text, root, wrong->value());
        if (!offset) return error;
        Error out = i == 0 ? Error::make<ValueError>(wrong->text(), nullptr, offset) : Error(causes[0]);
        for (std::size_t j = 1; j < causes.size(); ++j)
            out.push(j == i ? std::make_shared<const ValueError>(wrong->text(), nullptr, offset) : causes[j]);
        return out;
    }
    return error;
}

// Only a reference to the value is kept, so the document must outlive this reader.
Object::Object(const Value& value, std::string_view expected) : value_(value), expected_(expected) {
    if (!value.is_object()) throw invalid_type(value, expected);
}

Object::Object(const Value& value, std::string_view expected, std::initializer_list<std::string_view> fields)
    : Object(value, expected, std::span<const std::string_view>(fields.begin(), fields.size())) {}

Object::Object(const Value& value, std::string_view expected, std::span<const std::string_view> fields)
    : value_(value), expected_(expected) {
    if (value.is_array())
        take_sequence(fields);
    else if (!value.is_object())
        throw invalid_type(value, expected);
}

// Pairs elements with keys by position. With three fields and two elements, the third key is
// simply not found later; a fourth element is an error.
void Object::take_sequence(std::span<const std::string_view> fields) {
    if (value_.size() > fields.size())
        throw invalid_length(value_, fmt::format("{} with {} elements", expected_, fields.size()));
    elements_.reserve(value_.size());
    for (std::size_t i = 0; i < value_.size(); ++i) elements_.emplace_back(fields[i], &value_[i]);
}

// Null means the key is absent; a field that is present with a JSON null gives a pointer to that
// null.
const Value* Object::find(std::string_view key) const {
    if (value_.is_array()) {
        for (const auto& [name, element] : elements_)
            if (name == key) return element;
        return nullptr;
    }
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

}  // namespace wick_core::json
