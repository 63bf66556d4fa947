/*
 * Checks what decides whether an earlier download can be used again and how many bytes a new one
 * may take. Validators are read from response headers, kept with the resource and sent back by
 * conditional. A partial answer may continue a file on disk only if range_matches finds that it
 * fits the record of that file. A Quota draws on a counter owned by its caller: bytes are reserved
 * first, then either kept by commit or returned when the quota is destroyed.
 */
#include "wick_core/web/download/conditional.hpp"

#include <gtest/gtest.h>

#include "wick_core/i18n.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::download {
namespace {

// A list of pairs keeps repeated fields and their order, which the ETag and Vary cases depend on.
http::ResponseHeaders headers(std::vector<std::pair<std::string, std::string>> fields) { return {std::move(fields)}; }

TEST(Validators, EntityTagsAndHeaderTexts) {
    struct Case {
        const char* value;
        std::optional<std::string> tag;
    };
    // A tag must be quoted, with an optional W/ in front. Inside the quotes a space, another
    // quote, a control character or a byte beyond ASCII makes it unusable; an empty pair of quotes
    // is still a tag.
    const Case cases[] = {
        {"\"abc\"", "\"abc\""}, {"W/\"abc\"", "W/\"abc\""}, {"W/", std::nullopt},   {"\"a b\"", std::nullopt},
        {"\"\"", "\"\""},       {"abc", std::nullopt},      {"\"a\"b\"", std::nullopt}, {"\"a\r\"", std::nullopt},
        {"\"caf\xc3\xa9\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case carries a second, valid tag under another spelling of the name. The first
        // field decides, even when it is malformed: the result is then empty, not "second".
        EXPECT_EQ(etag(headers({{"ETag", c.value}, {"etag", "\"second\""}})), c.tag);
    }
    // A weak tag does not promise identical bytes, so it has no strong form.
    EXPECT_EQ(strong_tag(std::string("W/\"a\"")), std::nullopt);
    EXPECT_EQ(strong_tag(std::string("\"a\"")), "\"a\"");
    // An empty header is a present value and differs from one that is dropped for its control
    // character.
    EXPECT_EQ(header_string(headers({{"Last-Modified", ""}}), "last-modified"), "");
    EXPECT_EQ(header_string(headers({{"Last-Modified", "Mon\n"}}), "last-modified"), std::nullopt);

    // A validator read back from an archive is sent only when it is header-safe.
    Resource previous;
    // The line break would start a header of its own in the request. The tag is left out whole,
    // and the date, which is fine, is still sent.
    previous.etag = "\"x\"\r\nX-Injected: 1";
    previous.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    http::Request request = conditional({}, previous);
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "if-modified-since");
    previous.etag = "W/\"x\"";
    request = conditional({}, previous);
    // Header names are looked up regardless of case. A weak tag is good enough here, unlike for
    // resuming.
    ASSERT_TRUE(request.find("If-None-Match"));
    EXPECT_EQ(request.find("if-none-match")->value.view(), "W/\"x\"");
    EXPECT_FALSE(request.find("if-none-match")->sensitive);
}

TEST(Validators, VaryAndResumedAnswers) {
    // A star counts wherever it stands: as one item of a list, or in a second Vary field with
    // spaces around it.
    EXPECT_TRUE(uncacheable(headers({{"Vary", "Accept-Encoding, *"}})));
    EXPECT_TRUE(uncacheable(headers({{"Vary", "Accept"}, {"Vary", " * "}})));
    EXPECT_FALSE(uncacheable(headers({{"Vary", "Accept"}})));

    // 40 of 100 bytes are on disk, so a fitting answer covers bytes 40 to 99 and has a body of 60.
    persistence::Partial record{"https://a.test/f", "\"t\"", 100, 40, "application/zip"};
    auto answer = [](std::string range, std::optional<std::uint64_t> length, std::string encoding, std::string tag) {
        http::Response response;
        response.status = 206;
        response.headers.fields = {{"Content-Range", range}, {"ETag", tag}};
        // An empty encoding leaves the header out; an empty tag is still sent as an empty ETag.
        if (!encoding.empty()) response.headers.fields.emplace_back("Content-Encoding", encoding);
        response.content_length = length;
        return response;
    };
    struct Case {
        http::Response response;
        bool matches;
    };
    // Each refused row departs from the first in one point. The tag must be the recorded strong
    // one, the length must be known and equal 60, and a coding other than identity is refused
    // because the range would then count encoded bytes.
    const Case cases[] = {
        {answer("bytes 40-99/100", 60, "", "\"t\""), true},
        {answer("bytes 40-99/100", 60, "identity", "\"t\""), true},
        {answer("bytes 40 - 99/100", 60, "", "\"t\""), false},
        {answer("Bytes 40-99/100", 60, "", "\"t\""), false},
        {answer("bytes 40-99/100", 60, "gzip", "\"t\""), false},
        {answer("bytes 40-99/100", 60, "", "W/\"t\""), false},
        {answer("bytes 40-99/100", 60, "", ""), false},
        {answer("bytes 40-99/100", std::nullopt, "", "\"t\""), false},
        {answer("bytes 40-99/100", 59, "", "\"t\""), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(range_matches(cases[i].response, record, 40), cases[i].matches);
    }
}

TEST(QuotaArithmetic, ReservationsTakeOnlyTheDifference) {
    struct Case {
        std::uint64_t counter;
        std::uint64_t reserved_first;
        std::uint64_t total;
        // Counts what the download already holds as well: in the first case 10 left in the counter
        // and 5 reserved make 15.
        std::optional<std::uint64_t> available;  // set when the reservation fails
        std::uint64_t counter_after;
    };
    // The second amount is a new total, not an addition: after 5, reserving 15 takes 10 more. The
    // last row reserves the largest possible value, which must not overflow.
    const Case cases[] = {
        {15, 5, 20, 15, 10},  // 10 left after the first 5: fails, nothing changes
        {15, 5, 15, {}, 0},
        {10, 5, 3, {}, 5},   // never shrinks
        {0, 0, 0, {}, 0},
        {0, 0, 1, 0, 0},
        {UINT64_MAX, 0, UINT64_MAX, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.counter << " " << c.reserved_first << " " << c.total);
        // The quota changes the counter it is given, so each case works on a copy.
        std::uint64_t counter = c.counter;
        Quota quota(counter);
        quota.reserve(c.reserved_first);
        try {
            quota.reserve(c.total);
            // Reached only when the reservation succeeded, which must be a case without an
            // expected failure.
            EXPECT_FALSE(c.available);
        } catch (const Error& e) {
            ASSERT_TRUE(c.available);
            auto* cause = e.find<DownloadQuotaExceeded>();
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->available(), *c.available);
            EXPECT_EQ(cause->debug(), "DownloadQuotaExceeded { available: " + std::to_string(*c.available) + " }");
        }
        EXPECT_EQ(counter, c.counter_after);
        // Commit keeps the bytes spent, so the counter stays as it was; without it the destructor
        // would give them back.
        std::move(quota).commit();
        EXPECT_EQ(counter, c.counter_after);
    }

    // A dropped quota gives its bytes back for the next download.
    std::uint64_t counter = 10;
    {
        Quota failed(counter);
        failed.reserve(8);
        EXPECT_EQ(counter, 2u);
    }
    EXPECT_EQ(counter, 10u);
    // Without a counter there is nothing to run out of, so even the largest reservation passes.
    Quota unlimited;
    EXPECT_NO_THROW(unlimited.reserve(UINT64_MAX));

    // The limit is given in MiB and the bytes already used are taken off: 1048576 - 48576 =
    // 1000000. With more used than allowed the budget is 0 and does not wrap around.
    EXPECT_EQ(initial_budget(1, 0), 1048576u);
    EXPECT_EQ(initial_budget(1, 48576), 1000000u);
    EXPECT_EQ(initial_budget(1, 2000000), 0u);

    // The text is chosen when the error is shown.
    Error error = Error::make<DownloadQuotaExceeded>(3);
    // One error object is shown in two languages, so it cannot hold a finished text.
    EXPECT_EQ(i18n::with_language(i18n::Language::English, [&] { return error.full(); }),
              "The crawl reached the total download limit");
    EXPECT_EQ(i18n::with_language(i18n::Language::Russian, [&] { return error.full(); }),
              "Достигнут общий лимит загрузки");
}

}  // namespace
}  // namespace wick_core::web::download
