/*
 * Checks strict JSON parsing, typed access to the fields of an object, and the two output forms.
 * json::Object pairs a value with the record name used in messages. Its required calls throw at
 * once when a field is missing, whereas the need calls note the gap, return an empty result and
 * leave the throw to finish. A wrong type throws immediately in both styles.
 */
#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "wick_core/json.hpp"

using namespace wick_core;

using tarnwick_test::error_of;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepthAndMalformedText) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The expected text is searched for inside the message, so only a part of it is given. Empty
    // input is a syntax error and does not read as null.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":[{"b":1,"c":{"d":1,"d":1}}]})", "duplicate field `d`"},
        {R"({"a":1} x)", "syntax error"},
        {R"({"a":)", "syntax error"},
        {"", "syntax error"},
    };
    for (const auto& c : cases)
        EXPECT_NE(error_of([&] { json::parse(c.text); }).find(c.error), std::string::npos) << c.text;
    // The same key in sibling objects is fine.
    auto value = json::parse(R"([{"a":1},{"a":2}])");
    EXPECT_EQ(value[1]["a"], 2);
}

TEST(StrictJson, RecordFieldsNameTheExpectedType) {
    auto value = json::parse(R"({"n":5,"s":"x","neg":-1,"nul":null,"big":300})");
    json::Object object(value, "struct Event");
    EXPECT_EQ(object.required<std::uint64_t>("n"), 5u);
    // Null and an absent key give the same empty optional.
    EXPECT_EQ(object.optional<std::string>("nul"), std::nullopt);
    EXPECT_EQ(object.optional<std::string>("absent"), std::nullopt);
    EXPECT_EQ(object.defaulted<bool>("absent", true), true);
    EXPECT_EQ(error_of([&] { object.required<std::string>("n"); }), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(error_of([&] { object.required<std::uint64_t>("s"); }), R"(invalid type: string "x", expected u64)");
    EXPECT_EQ(error_of([&] { object.required<std::uint64_t>("neg"); }), "invalid value: integer `-1`, expected u64");
    // The range is checked before narrowing: 300 does not fit eight bits and must not turn into
    // 44.
    EXPECT_EQ(error_of([&] { object.required<std::uint8_t>("big"); }), "invalid value: integer `300`, expected u8");
    EXPECT_EQ(error_of([&] { object.required<bool>("gone"); }), "missing field `gone`");
    // No list of keys is given to this constructor, so a sequence has nothing to map its elements
    // to and is refused.
    EXPECT_EQ(error_of([] { json::Object(json::parse("[1]"), "struct Event"); }),
              "invalid type: sequence, expected struct Event");
    // A value built in code holds small numbers as signed integers.
    json::Value built = json::Value::object();
    built["n"] = 7;
    built["neg"] = -7;
    json::Object from_code(built, "struct Event");
    // An unsigned target has to accept a number held as signed and then test its sign, which is
    // why 7 passes and -7 does not.
    EXPECT_EQ(from_code.required<std::uint32_t>("n"), 7u);
    EXPECT_EQ(error_of([&] { from_code.required<std::uint32_t>("neg"); }), "invalid value: integer `-7`, expected u32");
}

TEST(StrictJson, MissingFieldsComeAfterWrongValues) {
    auto value = json::parse(R"({"b":"x","d":[1]})");
    json::Object object(value, "struct Event");
    // Returns a value-initialized 0 and remembers "a"; the caller must not use the result before
    // finish has passed.
    EXPECT_EQ(object.need<std::uint64_t>("a"), 0u);
    EXPECT_EQ(object.need<std::string>("b"), "x");
    EXPECT_EQ(object.need_field("c"), nullptr);
    EXPECT_EQ(object.need_list("d", json::as<std::uint64_t>), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(object.need_list("e", json::as<std::uint64_t>).empty());
    // The type error comes out at once even though "a" is already noted as missing.
    EXPECT_EQ(error_of([&] { object.need<std::uint64_t>("b"); }), R"(invalid type: string "x", expected u64)");
    // "a", "c" and "e" are all missing by now, and the first one noted is reported.
    EXPECT_EQ(error_of([&] { object.finish(); }), "missing field `a`");
    // The notes belong to the Object and not to the value, so a second Object over the same value
    // starts without any. "no error" is what error_of gives when nothing is thrown.
    json::Object complete(value, "struct Event");
    complete.need<std::string>("b");
    EXPECT_EQ(error_of([&] { complete.finish(); }), "no error");
}

TEST(StrictJson, WritersKeepKeyOrderInCompactAndPrettyForm) {
    json::Ordered record;
    record["zeta"] = "ж";
    record["alpha"] = nullptr;
    record["list"] = json::Ordered::array();
    EXPECT_EQ(json::compact(record), R"({"zeta":"ж","alpha":null,"list":[]})");
    EXPECT_EQ(json::pretty(record), "{\n  \"zeta\": \"ж\",\n  \"alpha\": null,\n  \"list\": []\n}");
}

TEST(StrictJson, RecordsReadFromTheirSequenceForm) {
    auto value = json::parse(R"(["a", 5])");
    // The names give the positions their keys. Two elements against three names is allowed, and
    // the last name is simply not found; more elements than names is an error.
    json::Object object(value, "struct Pair", {"name", "count", "extra"});
    EXPECT_EQ(object.required<std::string>("name"), "a");
    EXPECT_EQ(object.required<std::uint64_t>("count"), 5u);
    EXPECT_EQ(object.find("extra"), nullptr);
    EXPECT_EQ(error_of([] { json::Object(json::parse(R"([1,2,3])"), "struct Pair", {"a", "b"}); }),
              "invalid length 3, expected struct Pair with 2 elements");
    EXPECT_EQ(error_of([] { json::Object(json::parse(R"("x")"), "struct Pair", {"a"}); }),
              R"(invalid type: string "x", expected struct Pair)");
}
