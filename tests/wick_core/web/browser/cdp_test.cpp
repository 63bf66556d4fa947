#include "wick_core/web/page_requests.hpp"

#include <gtest/gtest.h>

#include "wick_core/json.hpp"
#include "wick_core/web/headers.hpp"

namespace wick_core::web::browser {
namespace {

RequestHeaders cdp(std::string_view text) { return RequestHeaders::from_cdp(json::parse(text)); }

TEST(RequestHeaders, FromCdpLooksNamesUpWithoutCase) {
    auto headers = cdp(R"({"ACCEPT-Language":"ru","Accept":"text/html","x":"y"})");
    EXPECT_EQ(headers.accept, "text/html");
    EXPECT_EQ(headers.accept_language, "ru");

    // "Accept" sorts before "accept" and is the only one looked at.
    EXPECT_EQ(cdp(R"({"accept":"b","Accept":"a"})").accept, "a");
    EXPECT_FALSE(cdp(R"({"accept":"b","Accept":7})").accept);
    EXPECT_FALSE(cdp(R"({"Accept":"a\nb","accept":"b"})").accept);
}

TEST(RequestHeaders, FromCdpTakesOnlyValidValues) {
    struct Case {
        std::string value;
        bool kept;
    };
    const Case cases[] = {
        {"text/html,\t*/*", true},
        {std::string(8192, 'a'), true},
        {std::string(8193, 'a'), false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\x7f", false},
        {"\xc3\xa9t\xc3\xa9", true},
        {"", true},
    };
    for (const auto& c : cases) {
        json::Value headers = json::Value::object();
        headers["Accept-Language"] = c.value;
        auto got = RequestHeaders::from_cdp(headers);
        EXPECT_EQ(got.accept_language.has_value(), c.kept) << c.value.size();
        if (c.kept) {
            EXPECT_EQ(*got.accept_language, c.value);
        }
    }
    EXPECT_TRUE(RequestHeaders::from_cdp(json::parse("[]")).is_empty());
    EXPECT_TRUE(RequestHeaders::from_cdp(json::parse("null")).is_empty());
}

TEST(RequestHeaders, JsonForms) {
    RequestHeaders none;
    EXPECT_TRUE(none.is_empty());
    EXPECT_EQ(none.compact(), R"({"accept":null,"accept_language":null})");
    RequestHeaders language{std::nullopt, "ru"};
    EXPECT_EQ(language.compact(), R"({"accept":null,"accept_language":"ru"})");
    EXPECT_EQ(language.pretty(), "{\n  \"accept\": null,\n  \"accept_language\": \"ru\"\n}");

    EXPECT_EQ(RequestHeaders::parse(R"({"accept_language":"ru","other":1})"), language);
    EXPECT_EQ(RequestHeaders::parse(R"([null,"ru"])"), language);
    EXPECT_EQ(RequestHeaders::parse("{}"), none);
    RequestHeaders empty_accept{"", std::nullopt};
    EXPECT_EQ(RequestHeaders::parse(R"({"accept":""})"), empty_accept);
    EXPECT_NE(empty_accept, none);

    auto error = [](std::string_view text) {
        try {
            RequestHeaders::parse(text);
        } catch (const Error& e) {
            return e.full();
        }
        return std::string("no error");
    };
    EXPECT_EQ(error(R"({"accept":"a","accept":"b"})"), "duplicate field `accept`");
    EXPECT_EQ(error("5"), "invalid type: integer `5`, expected struct RequestHeaders");
    EXPECT_EQ(error(R"({"accept":1})"), "invalid type: integer `1`, expected a string");
}

TEST(RequestHeaders, ApplyAddsTheSetValuesInOrder) {
    http::Request request;
    request.headers.push_back({"user-agent", SecretString("Tarnwick/0.2.7"), false});
    request = RequestHeaders{"text/css", "ru"}.apply(std::move(request));
    ASSERT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(request.headers[1].name, "accept");
    EXPECT_EQ(request.headers[1].value.view(), "text/css");
    EXPECT_EQ(request.headers[2].name, "accept-language");
    EXPECT_EQ(request.headers[2].value.view(), "ru");
    EXPECT_FALSE(request.headers[1].sensitive || request.headers[2].sensitive);
    EXPECT_EQ(RequestHeaders{}.apply(http::Request{}).headers.size(), 0u);
    auto only_language = RequestHeaders{std::nullopt, ""}.apply(http::Request{});
    ASSERT_EQ(only_language.headers.size(), 1u);
    EXPECT_EQ(only_language.headers[0].name, "accept-language");
}

TEST(Destination, FromCdpAndJson) {
    const std::pair<const char*, Destination> cdp[] = {
        {R"("Image")", Destination::Image},      {R"("Stylesheet")", Destination::Style},
        {R"("Font")", Destination::Font},        {R"("Media")", Destination::Media},
        {R"("stylesheet")", Destination::Other}, {R"("Style")", Destination::Other},
        {R"("Script")", Destination::Other},     {"null", Destination::Other},
        {"3", Destination::Other},
    };
    for (const auto& [text, destination] : cdp) EXPECT_EQ(destination_from_cdp(json::parse(text)), destination) << text;

    for (Destination d : {Destination::Image, Destination::Style, Destination::Font, Destination::Media, Destination::Other})
        EXPECT_EQ(destination_from_json(json::parse(json::compact(destination_to_json(d)))), d);
    EXPECT_EQ(json::compact(destination_to_json(Destination::Style)), R"("Style")");
}

TEST(BrowserRequest, JsonForm) {
    BrowserRequest request{url::Url::parse_or_throw("https://site.test/a.css"), {"text/css", std::nullopt}, Destination::Style};
    const std::string text = json::compact(request.to_json());
    EXPECT_EQ(text,
              R"({"url":"https://site.test/a.css","headers":{"accept":"text/css","accept_language":null},"destination":"Style"})");
    EXPECT_EQ(BrowserRequest::from_json(json::parse(text)), request);
    EXPECT_EQ(BrowserRequest::from_json(json::parse(
                  R"({"destination":"Style","x":1,"headers":{"accept":"text/css"},"url":"https://site.test/a.css"})")),
              request);
    BrowserRequest image = request;
    image.destination = Destination::Image;
    EXPECT_FALSE(image == request);

    auto error = [](std::string_view text) {
        try {
            BrowserRequest::from_json(json::parse(text));
        } catch (const Error& e) {
            return e.full();
        }
        return std::string("no error");
    };
    EXPECT_EQ(error(R"({"url":"https://site.test/","headers":{}})"), "missing field `destination`");
    EXPECT_EQ(error(R"({"url":"https://site.test/","headers":{},"destination":"Script"})"),
              "unknown variant `Script`, expected one of `Image`, `Style`, `Font`, `Media`, `Other`");
    EXPECT_EQ(error(R"({"url":"https://site.test/","url":"https://site.test/","headers":{},"destination":"Image"})"),
              "duplicate field `url`");
    EXPECT_NE(error(R"({"url":"/relative","headers":{},"destination":"Image"})"), "no error");
}

TEST(HasScript, WhichDocumentsRunScripts) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"<p>plain text</p>", false},
        {"<script>go()</script>", true},
        {"<script type=''>go()</script>", true},
        {"<script type='text/javascript; charset=utf-8'>go()</script>", true},
        {"<script type=' application/ecmascript '>go()</script>", true},
        {"<script type='MODULE'>go()</script>", true},
        {"<script type='application/x-JavaScript'>go()</script>", true},
        {"<script type='application/ld+json'>{}</script>", false},
        {"<script type='text/template'><b></b></script>", false},
        {"<script type='application/ld+json' onload='x()'>{}</script>", true},
        {"<script type='text/template'></script><p onclick='x()'>", true},
        {"<div onlyone='1'>", true},  // any attribute beginning with the two letters
        {"<div o='1' n='2'>", false},
        {"<svg><script>go()</script></svg>", true},
        {"<noscript><p>no</p></noscript>", false},
    };
    for (const auto& [html, runs] : cases) EXPECT_EQ(has_script(html), runs) << html;
}

}  // namespace
}  // namespace wick_core::web::browser
