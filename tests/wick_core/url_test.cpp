#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "wick_core/error.hpp"
#include "wick_core/url.hpp"

using wick_core::url::Url;
using Json = nlohmann::json;

namespace {

// The vectors are written for JavaScript strings, whose lone surrogates
// become U+FFFD when handed to a URL parser. The JSON reader refuses lone
// surrogate escapes, so they are turned into "\uFFFD" first.
std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](std::size_t at) { return std::stoul(text.substr(at, 4), nullptr, 16); };
    auto escape_at = [&](std::size_t at) {
        return at + 6 <= text.size() && text[at] == '\\' && text[at + 1] == 'u';
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        if (!escape_at(i)) {  // another escape: copy it whole
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        const auto unit = hex4(i + 2);
        if (unit >= 0xD800 && unit <= 0xDBFF && escape_at(i + 6) && hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF) {
            out.append(text, i, 12);  // a proper pair
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

Json load(const std::string& name) {
    const auto text = tarnwick_test::read_testdata("url/" + name);
    return Json::parse(replace_lone_surrogates(text));
}

// Cases left out, by input, with the reason.
const std::map<std::string, std::string> kSkipped = {
    // ICU 72 applies the Bidi rule to every label of a name holding
    // right-to-left text, so the all-digit label "1" fails; the vector
    // expects the later relaxation for such labels.
    {"1.\u064A", "needs a newer UTS #46 Bidi rule than ICU 72 has"},
};

std::string describe(const Json& c) {
    std::string text = "input " + Json(c["input"].get<std::string>()).dump();
    if (c.contains("base") && !c["base"].is_null()) text += " base " + Json(c["base"].get<std::string>()).dump();
    return text;
}

}  // namespace

TEST(Url, PassesTheUrlTestData) {
    const Json cases = load("urltestdata.json");
    int checked = 0;
    for (const Json& c : cases) {
        if (!c.is_object()) continue;  // comments
        const auto input = c["input"].get<std::string>();
        if (kSkipped.count(input)) continue;
        ++checked;
        std::optional<Url> base;
        if (c.contains("base") && !c["base"].is_null()) {
            base = Url::parse(c["base"].get<std::string>());
            if (!base) {
                EXPECT_TRUE(c.value("failure", false)) << describe(c) << ": the base does not parse";
                continue;
            }
        }
        const auto url = Url::parse(input, base ? &*base : nullptr);
        if (c.value("failure", false)) {
            EXPECT_FALSE(url) << describe(c) << ": parsed as " << url->href() << " but must fail";
            continue;
        }
        if (!url) {
            ADD_FAILURE() << describe(c) << ": failed, expected " << c["href"].get<std::string>();
            continue;
        }
        const std::pair<const char*, std::string> got[] = {
            {"href", url->href()},
            {"protocol", url->protocol()},
            {"username", std::string(url->username())},
            {"password", std::string(url->password())},
            {"host", url->host()},
            {"hostname", std::string(url->hostname())},
            {"port", url->port()},
            {"pathname", std::string(url->pathname())},
            {"search", url->search()},
            {"hash", url->hash()},
            {"origin", c.contains("origin") ? url->origin() : std::string()},
        };
        for (const auto& [field, value] : got) {
            if (!c.contains(field)) continue;
            EXPECT_EQ(value, c[field].get<std::string>()) << describe(c) << ": " << field;
        }
    }
    EXPECT_GT(checked, 500);
}

TEST(Url, PassesTheHostToAsciiData) {
    const Json cases = load("toascii.json");
    for (const Json& c : cases) {
        if (!c.is_object()) continue;
        const auto input = c["input"].get<std::string>();
        if (kSkipped.count(input)) continue;
        const auto url = Url::parse("https://" + input + "/x");
        if (c["output"].is_null()) {
            EXPECT_FALSE(url) << describe(c) << ": gave host " << url->host() << " but must fail";
            continue;
        }
        const auto expected = c["output"].get<std::string>();
        if (!url) {
            ADD_FAILURE() << describe(c) << ": failed, expected " << expected;
            continue;
        }
        EXPECT_EQ(url->host(), expected) << describe(c);
        EXPECT_EQ(url->pathname(), "/x") << describe(c);
    }
}

TEST(Url, KeepsEmptyQueryAndFragment) {
    const auto both = Url::parse_or_throw("http://example.com/a?#");
    EXPECT_EQ(both.href(), "http://example.com/a?#");
    EXPECT_EQ(both.query(), "");
    EXPECT_EQ(both.fragment(), "");
    EXPECT_EQ(both.search(), "");
    EXPECT_EQ(both.hash(), "");

    const auto none = Url::parse_or_throw("http://example.com/a");
    EXPECT_EQ(none.query(), std::nullopt);
    EXPECT_EQ(none.fragment(), std::nullopt);
    EXPECT_NE(both, none);

    EXPECT_EQ(Url::parse_or_throw("https://example.com?").href(), "https://example.com/?");
    EXPECT_EQ(Url::parse_or_throw("https://example.com#").href(), "https://example.com/#");
}

TEST(Url, ConvertsInternationalHosts) {
    const auto url = Url::parse_or_throw("https://Bücher.Example/Straße?q=ü#ä");
    EXPECT_EQ(url.href(), "https://xn--bcher-kva.example/Stra%C3%9Fe?q=%C3%BC#%C3%A4");
    EXPECT_EQ(url.host_kind(), wick_core::url::HostKind::domain);
    EXPECT_EQ(url.origin(), "https://xn--bcher-kva.example");

    // Non-transitional processing keeps "ß"; percent-encoded names are decoded first.
    EXPECT_EQ(wick_core::url::domain_to_ascii("faß.de"), "xn--fa-hia.de");
    EXPECT_EQ(Url::parse_or_throw("http://%66a%C3%9F.de/").hostname(), "xn--fa-hia.de");
    EXPECT_EQ(wick_core::url::domain_to_ascii("EXAMPLE.com."), "example.com.");
    EXPECT_EQ(wick_core::url::domain_to_ascii("xn--a.com"), std::nullopt);      // bad punycode
    EXPECT_EQ(wick_core::url::domain_to_ascii("a\xE2\x80\x8D" "b"), std::nullopt);  // joiner outside context
    EXPECT_EQ(wick_core::url::domain_to_ascii("exa mple"), std::nullopt);
    EXPECT_EQ(wick_core::url::domain_to_ascii(""), std::nullopt);
    // Strict processing checks the STD3 rules and DNS lengths.
    EXPECT_EQ(wick_core::url::domain_to_ascii("a_b.com"), "a_b.com");
    EXPECT_EQ(wick_core::url::domain_to_ascii("a_b.com", true), std::nullopt);
    EXPECT_EQ(wick_core::url::domain_to_ascii(std::string(64, 'a') + ".com", true), std::nullopt);
}

TEST(Url, PercentEncodesEachComponentByItsOwnSet) {
    const auto url = Url::parse_or_throw("http://us er:p@ss@h/a b/ü/{x}^?q=a b&'\"<>#f `x");
    EXPECT_EQ(url.username(), "us%20er");
    EXPECT_EQ(url.password(), "p%40ss");
    EXPECT_EQ(url.pathname(), "/a%20b/%C3%BC/%7Bx%7D^");
    EXPECT_EQ(url.search(), "?q=a%20b&%27%22%3C%3E");
    EXPECT_EQ(url.hash(), "#f%20%60x");
    // Only special URLs encode "'" in the query.
    EXPECT_EQ(Url::parse_or_throw("sc://h/?'").search(), "?'");
    // Ill-formed UTF-8 reads as U+FFFD; existing escapes stay as written.
    EXPECT_EQ(Url::parse_or_throw("http://h/\xFF%2f%zz").pathname(), "/%EF%BF%BD%2f%zz");
    // A cut sequence is one U+FFFD; a byte outside its lead's range starts anew.
    EXPECT_EQ(Url::parse_or_throw("sc:\xE2\x82x\xF0\x80\xC3\xA9").pathname(),
              "%EF%BF%BDx%EF%BF%BD%EF%BF%BD%C3%A9");
    EXPECT_EQ(wick_core::url::percent_encode("a+b c/é", wick_core::url::EncodeSet::component), "a%2Bb%20c%2F%C3%A9");
    EXPECT_EQ(wick_core::url::percent_decode("%41%2f%zz%"), "A/%zz%");
}

TEST(Url, ResolvesAgainstABaseAndExposesTheRecord) {
    const auto base = Url::parse_or_throw("https://user@example.com:8443/a/b/c?x#y");
    const auto url = Url::parse_or_throw("../d/./e/..?z", &base);
    EXPECT_EQ(url.href(), "https://user@example.com:8443/a/d/?z");
    EXPECT_EQ(url.port_number(), 8443);
    EXPECT_EQ(url.path_segments(), (std::vector<std::string_view>{"a", "d", ""}));
    EXPECT_TRUE(url.is_special());
    EXPECT_TRUE(url.has_credentials());

    const auto plain = Url::parse_or_throw("HTTPS://[0:0::1]:443");
    EXPECT_EQ(plain.href(), "https://[::1]/");
    EXPECT_EQ(plain.port_number(), std::nullopt);
    EXPECT_EQ(plain.port_or_default(), 443);
    EXPECT_EQ(plain.host_kind(), wick_core::url::HostKind::ipv6);
    EXPECT_EQ(Url::parse_or_throw("http://0x7f.1/").host_kind(), wick_core::url::HostKind::ipv4);

    const auto opaque = Url::parse_or_throw("mailto:Someone@Example.com");
    EXPECT_TRUE(opaque.has_opaque_path());
    EXPECT_FALSE(opaque.has_host());
    EXPECT_EQ(opaque.origin(), "null");
    EXPECT_EQ(Url::parse_or_throw("blob:https://example.com:443/x").origin(), "https://example.com");
}

TEST(Url, ThrowsAClearErrorForInvalidInput) {
    try {
        (void)Url::parse_or_throw("http://exa mple.com/");
        FAIL() << "no error";
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Invalid URL: \"http://exa mple.com/\"");
    }
    const auto base = Url::parse_or_throw("mailto:x");
    EXPECT_THROW((void)Url::parse_or_throw("relative", &base), wick_core::Error);
    EXPECT_FALSE(Url::can_parse("relative"));
    EXPECT_TRUE(Url::can_parse("#f", &base));
    // Credentials never reach the message.
    try {
        (void)Url::parse_or_throw("https://ann:s3cret@exa mple.com/a@b");
        FAIL() << "no error";
    } catch (const wick_core::Error& error) {
        EXPECT_EQ(error.full(), "Invalid URL: \"https://***@exa mple.com/a@b\"");
    }
}
