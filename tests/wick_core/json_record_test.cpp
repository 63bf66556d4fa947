/*
 * Checks JSON records that are described by constexpr field tables instead of hand-written
 * readers. Sample goes through the tables SAMPLE, IN_ORDER and OBJECTS, which share its fields but
 * differ in the order of errors or the accepted form. Its nested Inner is reached through Inner's
 * own to_json and from_json. The first tests write, read and refuse text through these tables. The
 * last ones look up the byte offset of a value inside a parsed tree, the number that error
 * messages show as "(at byte N)".
 */
#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/json_record.hpp"

using namespace wick_core;

using tarnwick_test::error_of;

namespace {

enum class Colour { Red, Blue };

// The conversion to a string runs first, so a number fails as a wrong type before any name is
// compared. The throw hands over the value itself, which lets the message quote it and give its
// position: "green" is reported at byte 10.
Colour colour_from_json(const json::Value& value) {
    const auto text = json::as<std::string>(value);
    if (text == "red") return Colour::Red;
    if (text == "blue") return Colour::Blue;
    throw json::invalid_value(value, "red or blue");
}
// The names must match those in colour_from_json or the round trip breaks. Whatever is not Red is
// written as "blue", so a third enumerator needs its own branch here.
json::Ordered colour_to_json(Colour colour) { return colour == Colour::Red ? "red" : "blue"; }

struct Inner {
    // The width of this type is the accepted range: 70000 is refused as no u16 and is not wrapped
    // to 4464.
    std::uint16_t port = 0;
    bool operator==(const Inner&) const = default;
    // Only declared here, because the bodies need INNER, and INNER needs the complete type to name
    // its member.
    json::Ordered to_json() const;
    static Inner from_json(const json::Value& value);
};

constexpr auto INNER = json::record<Inner>("struct Inner", json::field("port", &Inner::port));
json::Ordered Inner::to_json() const { return INNER.write(*this); }
Inner Inner::from_json(const json::Value& value) { return INNER.read(value); }

// One field of each kind the table knows.
struct Sample {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;                  // null when absent
    std::optional<std::string> label;                 // left out when absent
    // The table states no number for this field, so the initializer is where the default 4 is set.
    std::uint64_t lanes = 4;                          // defaulted, left out at 4
    Colour colour = Colour::Red;                      // converter
    std::vector<Inner> inner;                         // list of records
    std::set<std::string> tags;                       // defaulted, left out when empty
    // Written as a list of two-element lists, which keeps the order of insertion; headers becomes
    // an object sorted by key.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::string> headers;
    bool operator==(const Sample&) const = default;
};

// The order of this table is also the order of written keys and the meaning of positions in the
// sequence form. A field inserted in the middle changes what ["a",2,"n",null,7,"blue"] says.
constexpr auto SAMPLE = json::record<Sample>(
    "struct Sample", json::field("name", &Sample::name), json::field("count", &Sample::count),
    json::field("note", &Sample::note), json::field("label", &Sample::label).omit_default(),
    json::field("lanes", &Sample::lanes).defaulted().omit_default(),
    json::field("colour", &Sample::colour).with(colour_from_json, colour_to_json).defaulted(),
    json::field("inner", &Sample::inner).defaulted(), json::field("tags", &Sample::tags).defaulted().omit_default(),
    json::field("pairs", &Sample::pairs).defaulted(), json::field("headers", &Sample::headers).defaulted());

// Reports a missing key when its turn in the table comes. For {"lanes":null} it names the absent
// `name`, while SAMPLE complains about the null.
constexpr auto IN_ORDER = SAMPLE.missing_at_once();
constexpr auto OBJECTS = SAMPLE.objects_only();

}  // namespace

TEST(DescribedRecord, WritesKeysInTableOrderWithTheFieldOptions) {
    // Only name and count are set. label, lanes and tags then leave no key, while colour, inner,
    // pairs and headers are defaulted without omit_default and are still written.
    Sample sample{"a", 2};
    EXPECT_EQ(SAMPLE.compact(sample),
              R"({"name":"a","count":2,"note":null,"colour":"red","inner":[],"pairs":[],"headers":{}})");
    sample.note = "n";
    sample.label = "l";
    sample.lanes = 3;
    sample.colour = Colour::Blue;
    sample.inner = {{22}};
    // The set sorts its elements, so "y","x" is written as "x","y"; the map below puts "a" before
    // "b" in the same way.
    sample.tags = {"y", "x"};
    sample.pairs = {{"k", "v"}};
    sample.headers = {{"b", "2"}, {"a", "1"}};
    const std::string text =
        R"({"name":"a","count":2,"note":"n","label":"l","lanes":3,"colour":"blue","inner":[{"port":22}],)"
        R"("tags":["x","y"],"pairs":[["k","v"]],"headers":{"a":"1","b":"2"}})";
    EXPECT_EQ(SAMPLE.compact(sample), text);
    EXPECT_EQ(SAMPLE.parse(text), sample);
    // Thirty characters reach exactly to the comma after the count, enough to show the line breaks
    // and the indent of two.
    EXPECT_EQ(SAMPLE.pretty(sample).substr(0, 30), "{\n  \"name\": \"a\",\n  \"count\": 2,");
}

TEST(DescribedRecord, ReadsDefaultsNullsUnknownKeysAndTheSequenceForm) {
    const Sample plain{"a", 2};
    // Key order is free, unknown keys are skipped, null reads like an absent optional, and a
    // sequence may stop early and leave the remaining fields at their defaults.
    const std::pair<const char*, Sample> cases[] = {
        {R"({"count":2,"name":"a"})", plain},
        {R"({"name":"a","count":2,"note":null,"label":null,"future":{"x":[1]}})", plain},
        {R"(["a",2])", plain},
        {R"(["a",2,"n",null,7,"blue"])", [] {
             // The elements fall on name, count, note, label, lanes and colour in that order; the
             // null leaves label empty.
             Sample s{"a", 2, "n"};
             s.lanes = 7;
             s.colour = Colour::Blue;
             return s;
         }()},
        {R"({"name":"a","count":2,"tags":["x","x"]})", [] {
             Sample s{"a", 2};
             s.tags = {"x"};
             return s;
         }()},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SAMPLE.parse(text), expected) << text;
    // Fields that may be left out of the text still count as keys.
    EXPECT_EQ(SAMPLE.keys().size(), 10u);
    EXPECT_EQ(SAMPLE.expected(), "struct Sample");
}

TEST(DescribedRecord, WrongValuesBeforeMissingKeysUnlessAtOnce) {
    struct Case {
        const char* text;
        const char* error;
        const char* at_once;
    };
    // Offsets count bytes from zero to the start of the wrong value: {"count": is nine bytes, so
    // its value is at byte 9. Leading spaces count too. The last row also lacks `count`, yet the
    // repeated key is what both tables report.
    const Case cases[] = {
        {R"({})", "missing field `name`", "missing field `name`"},
        {R"({"name":"a"})", "missing field `count`", "missing field `count`"},
        {R"({"count":"2"})", "invalid type: string \"2\", expected u64 (at byte 9)", "missing field `name`"},
        {R"({"lanes":null})", "invalid type: null, expected u64 (at byte 9)", "missing field `name`"},
        {R"({"colour":"green"})", "invalid value: string \"green\", expected red or blue (at byte 10)",
         "missing field `name`"},
        {R"({"name":"a","count":2,"inner":[{"port":70000}]})",
         "invalid value: integer `70000`, expected u16 (at byte 39)",
         "invalid value: integer `70000`, expected u16 (at byte 39)"},
        {R"({"name":"a","count":2,"inner":[[1,2]]})", "invalid length 2, expected struct Inner with 1 elements (at byte 31)",
         "invalid length 2, expected struct Inner with 1 elements (at byte 31)"},
        {R"({"name":"a","count":2,"pairs":[["k"]]})", "invalid length 1, expected a tuple of size 2 (at byte 31)",
         "invalid length 1, expected a tuple of size 2 (at byte 31)"},
        {R"({"name":"a","count":2,"headers":{"a":1}})", "invalid type: integer `1`, expected a string (at byte 37)",
         "invalid type: integer `1`, expected a string (at byte 37)"},
        {R"({"name":"a","count":2,"tags":"x"})", "invalid type: string \"x\", expected a sequence (at byte 29)",
         "invalid type: string \"x\", expected a sequence (at byte 29)"},
        {R"(["a",2,null,null,4,"red",[],[],[],{},"extra"])",
         "invalid length 11, expected struct Sample with 10 elements (at byte 0)",
         "invalid length 11, expected struct Sample with 10 elements (at byte 0)"},
        {R"(  "a")", "invalid type: string \"a\", expected struct Sample (at byte 2)",
         "invalid type: string \"a\", expected struct Sample (at byte 2)"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`", "duplicate field `name`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { SAMPLE.parse(c.text); }), c.error) << c.text;
        EXPECT_EQ(error_of([&] { IN_ORDER.parse(c.text); }), c.at_once) << c.text;
    }
    EXPECT_EQ(error_of([] { OBJECTS.parse(R"(["a",2])"); }), "invalid type: sequence, expected struct Sample (at byte 0)");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(OBJECTS.parse(R"({"name":"a","count":2})"), (Sample{"a", 2}));
}

TEST(DescribedRecord, ValuesReadFromCodeHaveNoPosition) {
    // Without a source text there is no offset to report, so the message ends after the expected
    // type.
    json::Value value = json::Value::object();
    value["name"] = 5;
    EXPECT_EQ(error_of([&] { SAMPLE.read(value); }), "invalid type: integer `5`, expected a string");
}

TEST(ValuePosition, FoundPastEscapesNestingAndRepeatedKeysOfSiblings) {
    // Each case: a text and the path to the value whose offset is asked for;
    // the offset must be where the marker value "X" starts.
    struct Case {
        std::string text;
        // The value is identified by its address, so each lambda spells out a reference as its
        // return type; a deduced type would give a copy that is not in the tree.
        std::function<const json::Value&(const json::Value&)> pick;
    };
    // Two hundred thousand brackets that have to be passed over to reach "x", so one stack frame
    // per level would be costly.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The first row puts quotes and closing brackets inside strings, where they must not count as
    // structure. The third writes a key as an escape that has to match its decoded form. In the
    // fourth, the three bytes of the byte order mark belong to the offset, which makes it 5.
    const Case cases[] = {
        {R"({"a\"}":"}]",  "b" : [ 1 , {"a\"}":"X"} ]})", [](const json::Value& v) -> const json::Value& {
             return v["b"][1]["a\"}"];
         }},
        {R"([{"k":[]},{"k":{}},{"k":"X"}])", [](const json::Value& v) -> const json::Value& { return v[2]["k"]; }},
        {"{\"\\u00e9\":\"X\"}", [](const json::Value& v) -> const json::Value& { return v["é"]; }},
        {"\xEF\xBB\xBF [\"X\"]", [](const json::Value& v) -> const json::Value& { return v[0]; }},
        {R"({"deep":)" + deep + R"(,"x":"X"})", [](const json::Value& v) -> const json::Value& { return v["x"]; }},
    };
    for (const auto& c : cases) {
        const json::Value root = json::parse(c.text);
        const auto offset = json::offset_of(c.text, root, &c.pick(root));
        // A fatal check, because the next line dereferences the offset. The text is cut to 60
        // characters to keep the nested case out of the output.
        ASSERT_TRUE(offset) << c.text.substr(0, 60);
        EXPECT_EQ(c.text.substr(*offset, 3), "\"X\"") << c.text.substr(0, 60);
    }
    const json::Value root = json::parse("[1]");
    // Equal to the element of the list but not part of the tree, so it must not be found.
    const json::Value elsewhere = 1;
    EXPECT_FALSE(json::offset_of("[1]", root, &elsewhere));
}

TEST(ValuePosition, ContextAroundAWrongValueIsKept) {
    const std::string text = R"({"n":"x"})";
    // The context goes in front of the message while the position stays at its end, so wrapping
    // the error must not lose track of the value that caused it.
    const std::string got = error_of([&] {
        json::read(text, [](const json::Value& value) {
            return with_context("Could not read the record",
                                [&] { return json::Object(value, "struct R").required<std::uint64_t>("n"); });
        });
    });
    EXPECT_EQ(got, "Could not read the record: invalid type: string \"x\", expected u64 (at byte 5)");
}
