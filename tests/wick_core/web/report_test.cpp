/*
 * Checks the JSON forms of a crawl's report, checkpoint and small records, and the functions that
 * fill a report or select from it. The record tests mostly follow one path: build a value, compare
 * its compact text exactly, parse it back and compare the values, then feed damaged input and
 * compare the error. Key order and the presence of optional keys are therefore fixed by these
 * tests. The later tests check that a long-lived checkpoint writer gives the same text as a fresh
 * Checkpoint, and which resources qualify for conditional requests. Expected error texts depend on
 * which problem the readers report first.
 */
#include "wick_core/web/report.hpp"

#include "wick_core/snapshot/web_summary.hpp"
#include "wick_core/web/persistence/checkpoint_writer.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "support/messages.hpp"

namespace wick_core::web {
using tarnwick_test::error_of;

namespace {

url::Url report_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// Serves both as the digest and as the file stem in original_path, so the expected texts below can
// be put together from it.
const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The limits of a report whose options were left at their defaults. A changed default, a new key
// or another key order breaks the exact comparison below. The parallel_downloads setting has no
// key here, so it is not part of a written report.
const std::string kLimits =
    R"({"max_pages":200,"max_depth":3,"max_megabytes":250,"respect_robots":true,"restrict_to_section":false,)"
    R"("use_sitemap":false,"additional_urls":[],"include_paths":[],"exclude_paths":[],"resource_types":[],)"
    R"("cdn_origins":[],"basic_auth":false,"use_cookies":false,"browser_render":false})";

// Sets just the fields that are always written. Tests add optional ones to a copy, and equality
// with this value also shows that absent keys were read as defaults.
Resource plain_resource() {
    Resource resource;
    resource.url = "https://a.test/";
    resource.final_url = "https://a.test/";
    resource.original_path = "original/" + kSha + ".html";
    resource.offline_path = "offline/index.html";
    resource.status = 200;
    resource.content_type = "text/html";
    resource.bytes = 0;
    resource.sha256 = kSha;
    return resource;
}

// Empty optional fields produce no key at all, with one exception: rendered is written even when
// false.
TEST(Resource, OptionalKeysAreLeftOut) {
    const std::string plain =
        R"({"url":"https://a.test/","final_url":"https://a.test/","original_path":"original/)" + kSha +
        R"(.html","offline_path":"offline/index.html","status":200,"content_type":"text/html","bytes":0,"sha256":")" +
        kSha + R"(","rendered":false})";
    EXPECT_EQ(plain_resource().compact(), plain);
    EXPECT_EQ(Resource::parse(plain), plain_resource());

    Resource full = plain_resource();
    full.aliases = {"https://a.test/index.html"};
    full.etag = "W/\"1\"";
    full.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    full.reused = true;
    full.rendered = true;
    full.browser_headers = {{"content-security-policy", "default-src 'self'"}};
    full.request_headers.accept_language = "ru";
    const std::string text = full.compact();
    // The aliases key sits between final_url and original_path, not with the other optional keys
    // after sha256, so it is searched for separately.
    EXPECT_NE(text.find(R"("final_url":"https://a.test/","aliases":["https://a.test/index.html"],"original_path")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("sha256":")" + kSha +
                        R"(","etag":"W/\"1\"","last_modified":"Mon, 01 Jan 2024 00:00:00 GMT","reused":true,)"
                        R"("rendered":true,"browser_headers":[["content-security-policy","default-src 'self'"]],)"
                        R"("request_headers":{"accept":null,"accept_language":"ru"}})"),
              std::string::npos)
        << text;
    EXPECT_EQ(Resource::parse(text), full);
    EXPECT_EQ(Resource::parse(full.pretty()), full);
    // Nested arrays are broken onto their own lines too, each level indented by two more spaces.
    EXPECT_NE(full.pretty().find("\"browser_headers\": [\n    [\n      \"content-security-policy\",\n"),
              std::string::npos);
}

TEST(Resource, ReaderErrors) {
    json::Value base = json::parse(plain_resource().compact());
    // Each call edits its own copy of the base value, so the cases do not affect one another. The
    // same holds for the helper that replaces a value.
    auto without = [&](const char* key) {
        json::Value value = base;
        value.erase(key);
        return error_of([&] { Resource::from_json(value); });
    };
    EXPECT_EQ(without("sha256"), "missing field `sha256`");
    // The reader accepts a missing rendered key although the writer always writes it.
    EXPECT_EQ(without("rendered"), "no error");
    auto with = [&](const char* key, const char* text) {
        json::Value value = base;
        value[key] = json::parse(text);
        return error_of([&] { Resource::from_json(value); });
    };
    EXPECT_EQ(with("status", "70000"), "invalid value: integer `70000`, expected u16");
    // An inner array of the wrong length and an inner value that is no array give different
    // errors: the first names the length, the second the type.
    EXPECT_EQ(with("browser_headers", R"([["a"]])"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(with("browser_headers", R"(["a"])"), R"(invalid type: string "a", expected a tuple of size 2)");
    EXPECT_EQ(with("etag", "null"), "no error");
    EXPECT_EQ(with("request_headers", "3"), "invalid type: integer `3`, expected struct RequestHeaders");
    // An array is accepted in place of an object here, and an empty one simply lacks the first
    // field. A boolean is refused by its type.
    EXPECT_EQ(error_of([] { Resource::parse("[]"); }), "missing field `url`");
    EXPECT_EQ(error_of([] { Resource::parse("true"); }), "invalid type: boolean `true`, expected struct Resource");
}

Report sample_report() {
    Report report;
    report.start_url = "https://a.test/";
    // A fixed time instead of the clock keeps the expected text constant.
    report.created_at = 1700000000;
    report.resources = {plain_resource()};
    return report;
}

TEST(Report, CompactAndPrettyForms) {
    Report report = sample_report();
    const std::string compact =
        R"({"format":1,"kind":"http_archive","start_url":"https://a.test/","canonical_url":"","created_at":1700000000,)"
        R"("limits":)" + kLimits + R"(,"resources":[)" + plain_resource().compact() +
        R"(],"issues":[],"omissions":[],"omitted_count":0,"skipped_external":0,"depth_limited":0,"partial":false,)"
        R"("entrypoint":"","reused_count":0})";
    EXPECT_EQ(report.compact(), compact);
    EXPECT_EQ(Report::parse(compact), report);

    // These two keys appear only when set, and at different places: previous_archive comes before
    // reused_count, auth_version at the very end.
    report.previous_archive = "prev-id";
    report.auth_version = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string text = report.compact();
    EXPECT_NE(text.find(R"("entrypoint":"","previous_archive":"prev-id","reused_count":0,)"
                        R"("auth_version":"0f8fad5b-d9cb-469f-a165-70867728950e"})"),
              std::string::npos);

    std::string pretty = report.pretty();
    // The first 48 characters end inside the third key, which is enough to fix the indentation,
    // the space after the colon and the line breaks.
    EXPECT_EQ(pretty.substr(0, 48), "{\n  \"format\": 1,\n  \"kind\": \"http_archive\",\n  \"st");
    EXPECT_NE(pretty.find("  \"limits\": {\n    \"max_pages\": 200,\n"), std::string::npos);
    // Empty arrays stay on one line even in the pretty form. The text also ends with the closing
    // brace, without a line end.
    EXPECT_NE(pretty.find("  \"issues\": [],\n  \"omissions\": [],\n"), std::string::npos);
    EXPECT_NE(pretty.find("  \"resources\": [\n    {\n      \"url\": \"https://a.test/\",\n"), std::string::npos);
    EXPECT_EQ(pretty.back(), '}');
    EXPECT_EQ(Report::parse(pretty), report);
}

TEST(Report, ReaderDefaultsAndErrors) {
    json::Value base = json::parse(sample_report().compact());
    json::Value old = base;
    // A report without these three keys must still load with their defaults, and a key the reader
    // does not know is skipped whatever it contains.
    for (const char* key : {"omissions", "omitted_count", "reused_count"}) old.erase(key);
    old["unknown"] = json::parse(R"({"x":[1,2]})");
    EXPECT_EQ(Report::from_json(old), sample_report());

    auto without = [&](std::initializer_list<const char*> keys) {
        json::Value value = base;
        for (const char* key : keys) value.erase(key);
        return error_of([&] { Report::from_json(value); });
    };
    EXPECT_EQ(without({"skipped_external"}), "missing field `skipped_external`");
    // With several keys missing, the error names the first in the record's own field order, not in
    // the order of the list passed here.
    EXPECT_EQ(without({"entrypoint", "kind"}), "missing field `kind`");
    EXPECT_EQ(without({"limits"}), "missing field `limits`");
    // A wrong value anywhere is named before a missing key.
    json::Value wrong = base;
    // The missing format would come first in field order, yet the wrong type of entrypoint is
    // reported, since missing keys are looked for after the values present have been read.
    wrong.erase("format");
    wrong["entrypoint"] = 5;
    EXPECT_EQ(error_of([&] { Report::from_json(wrong); }), "invalid type: integer `5`, expected a string");

    // Values are not compared with what this version writes.
    json::Value other = base;
    other["format"] = 7;
    other["kind"] = "else";
    EXPECT_EQ(Report::from_json(other).format, 7u);

    other = base;
    // The id is accepted in upper case and without hyphens, and is stored in the lower-case
    // hyphenated form. Comparing ids as strings relies on this.
    other["auth_version"] = "0F8FAD5BD9CB469FA16570867728950E";
    EXPECT_EQ(Report::from_json(other).auth_version, "0f8fad5b-d9cb-469f-a165-70867728950e");
    other["auth_version"] = "not-a-uuid";
    EXPECT_EQ(error_of([&] { Report::from_json(other); }), R"(invalid value: string "not-a-uuid", expected a UUID)");
    other["auth_version"] = nullptr;
    EXPECT_FALSE(Report::from_json(other).auth_version);

    // Duplicate keys are checked on the text itself, so this case needs parse and not from_json on
    // a ready value.
    EXPECT_EQ(error_of([] { Report::parse(R"({"format":1,"format":1})"); }), "duplicate field `format`");
    EXPECT_EQ(error_of([] { Report::parse("[]"); }), "missing field `format`");
    EXPECT_EQ(error_of([] { Report::parse("null"); }), "invalid type: null, expected struct Report");
    EXPECT_EQ(error_of([] { Report::parse(R"({"format":1,"kind":"x","start_url":"","canonical_url":"",)"
                                          R"("created_at":0,"limits":5})"); }),
              "invalid type: integer `5`, expected struct HttpOptions");
}

// Both lists stop growing at 500 entries, but what they stand for is still tracked beyond that:
// omissions through a counter, issues through the partial flag.
TEST(Report, IssueAndOmitKeepTheirLimits) {
    Report report;
    Job job{report_url("https://a.test/deep"), 4, scope::Role::Page, {}};
    // The 501st call no longer adds an entry but still raises omitted_count to 501. Omissions are
    // expected results of the limits, so partial stays false.
    for (int i = 0; i < 501; ++i) omit(report, job, "Beyond the configured link depth");
    EXPECT_EQ(report.omissions.size(), 500u);
    EXPECT_EQ(report.omitted_count, 501u);
    EXPECT_FALSE(report.partial);
    EXPECT_EQ(report.omissions[0], (Issue{"https://a.test/deep", "Beyond the configured link depth"}));

    for (int i = 0; i < 500; ++i) issue(report, report_url("https://a.test/x"), "reason");
    EXPECT_TRUE(report.partial);
    // The list is full now. Clearing the flag shows that a dropped issue still marks the report as
    // partial, while the last entry remains the one for /x.
    report.partial = false;
    issue(report, report_url("https://a.test/y"), "dropped");
    EXPECT_EQ(report.issues.size(), 500u);
    EXPECT_TRUE(report.partial);
    EXPECT_EQ(report.issues.back().url, "https://a.test/x");
}

TEST(SmallRecords, IssueJobSummary) {
    // The reason is not ASCII and must appear in the JSON as it is, without escape sequences.
    Issue item{"https://a.test/x", "Ответ превышает лимит"};
    EXPECT_EQ(item.compact(), R"({"url":"https://a.test/x","reason":"Ответ превышает лимит"})");
    EXPECT_EQ(item.pretty(), "{\n  \"url\": \"https://a.test/x\",\n  \"reason\": \"Ответ превышает лимит\"\n}");
    EXPECT_EQ(Issue::parse(item.compact()), item);
    EXPECT_EQ(error_of([] { Issue::parse(R"({"url":"x"})"); }), "missing field `reason`");
    EXPECT_EQ(error_of([] { Issue::parse(R"({"reason":5})"); }), "invalid type: integer `5`, expected a string");

    // The URL keeps its fragment. Headers are always written for a job, with null for an absent
    // value, whereas a resource leaves them out when empty.
    Job job{report_url("https://a.test/x#f"), 2, scope::Role::Runtime, {"image/*", std::nullopt}};
    const std::string text =
        R"({"url":"https://a.test/x#f","depth":2,"role":"Runtime","headers":{"accept":"image/*","accept_language":null}})";
    EXPECT_EQ(job.compact(), text);
    EXPECT_EQ(Job::parse(text), job);
    // A job without a headers key is read with empty headers.
    Job bare = Job::parse(R"({"url":"https://a.test/","depth":0,"role":"Start"})");
    EXPECT_TRUE(bare.headers.is_empty());
    EXPECT_EQ(error_of([] { Job::parse(R"({"url":"relative","depth":0,"role":"Start"})"); }),
              "Invalid URL: \"relative\"");
    // Role names are case-sensitive. The cut at 25 characters keeps the part up to the comma and
    // leaves out the remaining text of the message.
    EXPECT_EQ(error_of([] { Job::parse(R"({"url":"https://a.test/","depth":0,"role":"start"})"); }).substr(0, 25),
              "unknown variant `start`, ");
    EXPECT_EQ(error_of([] { Job::parse(R"({"url":"https://a.test/","depth":0})"); }), "missing field `role`");
    // The url key is missing here too, but the bad role is found while reading and so is reported
    // first.
    EXPECT_EQ(error_of([] { Job::parse(R"({"depth":0,"role":"start"})"); }).substr(0, 25), "unknown variant `start`, ");
    EXPECT_EQ(error_of([] { Job::parse("1"); }), "invalid type: integer `1`, expected struct Job");

    WebSummary summary{3, 1, true, "offline/index.html"};
    const std::string summary_text = R"({"resources":3,"issues":1,"partial":true,"entrypoint":"offline/index.html"})";
    EXPECT_EQ(summary.compact(), summary_text);
    EXPECT_EQ(WebSummary::parse(summary_text), summary);
    EXPECT_EQ(error_of([] { WebSummary::parse(R"({"resources":3,"issues":1,"partial":true})"); }),
              "missing field `entrypoint`");
    EXPECT_EQ(error_of([] { WebSummary::parse(R"("x")"); }), R"(invalid type: string "x", expected struct WebSummary)");
}

TEST(Checkpoint, RoundTripWithSeenAsASet) {
    Checkpoint checkpoint;
    checkpoint.report = sample_report();
    checkpoint.queue = {Job{report_url("https://a.test/a"), 1, scope::Role::Page, {}},
                        Job{report_url("https://a.test/b"), 1, scope::Role::Asset, {"text/css", std::nullopt}}};
    for (const char* url : {"https://a.test/", "https://a.test/a", "https://a.test/b", "https://a.test/c"})
        checkpoint.seen.insert(persistence::RequestKey{report_url(url), {}});
    // The same URL with another Accept header is a separate key, so /b is in the set twice and the
    // size below is 4 + 1 = 5.
    checkpoint.seen.insert(persistence::RequestKey{report_url("https://a.test/b"), {"text/css", std::nullopt}});
    checkpoint.attempted = 1;

    std::string text = checkpoint.compact();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(0, 10), R"({"report":)");
    Checkpoint back = Checkpoint::parse(text);
    EXPECT_EQ(back, checkpoint);
    EXPECT_EQ(back.seen.size(), 5u);
    EXPECT_EQ(back.queue[1].role, scope::Role::Asset);

    // The seen keys may come back in any order, and as bare URL texts.
    json::Value value = json::parse(text);
    json::Value seen = json::Value::array();
    for (const char* url : {"https://a.test/c", "https://a.test/b", "https://a.test/a", "https://a.test/"})
        seen.push_back(url);
    // This key leaves out accept_language, which has to be read as empty for the set to equal the
    // original one. The other four are bare strings and get empty headers.
    seen.push_back(json::parse(R"({"url":"https://a.test/b","headers":{"accept":"text/css"}})"));
    value["seen"] = seen;
    EXPECT_EQ(Checkpoint::from_json(value), checkpoint);

    // A seen entry may be a string or an object. A number fits neither, and the error then names
    // the whole type instead of a field.
    value["seen"].push_back(5);
    EXPECT_EQ(error_of([&] { Checkpoint::from_json(value); }),
              "data did not match any variant of untagged enum SavedRequestKey");
    value.erase("seen");
    EXPECT_EQ(error_of([&] { Checkpoint::from_json(value); }), "missing field `seen`");
    EXPECT_EQ(error_of([] { Checkpoint::parse("{}"); }), "missing field `report`");
    EXPECT_EQ(error_of([] { Checkpoint::parse("[]"); }), "missing field `report`");
}

// The writer keeps texts between checkpoints; every checkpoint must still
// read as the one its crawl state makes, as records change and the queue moves.
TEST(Checkpoint, WriterGivesTheCompactFormAsTheStateMoves) {
    Report report = sample_report();
    report.auth_version = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The live queue is a deque while a Checkpoint holds a vector, so the comparison below copies
    // it.
    std::deque<Job> queue{Job{report_url("https://a.test/a"), 1, scope::Role::Page, {}},
                          Job{report_url("https://a.test/b"), 1, scope::Role::Asset, {"text/css", std::nullopt}}};
    std::unordered_set<persistence::RequestKey> seen;
    for (const Job& job : queue) seen.insert(persistence::RequestKey{job.url, job.headers});
    seen.insert(persistence::RequestKey{report_url("https://a.test/"), {}});
    // One writer serves all the calls below. A new one per call would have nothing stored and
    // would not show whether outdated text is reused.
    CheckpointWriter writer;
    auto expect_same = [&](std::uint64_t attempted, bool finished) {
        // The expected checkpoint takes its copies before the writer runs, so the second
        // comparison reveals any change the writer made to the report. The first compares the
        // texts byte by byte, including the order of the seen keys.
        Checkpoint checkpoint{report, std::vector<Job>(queue.begin(), queue.end()), seen, attempted, finished};
        EXPECT_EQ(writer.compact(report, queue, seen, attempted, finished), checkpoint.compact());
        EXPECT_EQ(report, checkpoint.report);  // the report is left as it was
    };
    expect_same(1, false);

    // A new resource, an alias and a rendering of an earlier one, an issue.
    Resource second = plain_resource();
    second.url = second.final_url = "https://a.test/a";
    second.offline_path = "offline/a.html";
    second.etag = "\"e\"";
    report.resources.push_back(second);
    // The first resource was already written in the previous call, so its text must be made anew
    // although its position is unchanged.
    report.resources[0].aliases.push_back("https://a.test/index.html");
    // Removing the front shifts the remaining job to index 0, so text stored for a job must not be
    // looked up by its old position.
    queue.pop_front();
    issue(report, report_url("https://a.test/x"), "HTTP 404");
    expect_same(2, false);
    // A flag turns over without any list growing, so comparing list sizes alone would miss this
    // change.
    report.resources[0].rendered = true;
    report.resources[1].aliases.push_back("https://a.test/a?");
    // The URL contains a non-ASCII letter and a quotation mark, so the writer has to encode them
    // just as Checkpoint does.
    queue.push_back(Job{report_url("https://a.test/\u00e9\"q"), 2, scope::Role::Page, {std::nullopt, "ru"}});
    seen.insert(persistence::RequestKey{queue.back().url, queue.back().headers});
    expect_same(3, false);
    // The last step covers an empty queue and the finished flag, after earlier calls had queue
    // text to keep.
    queue.clear();
    expect_same(4, true);
}

// A resource is kept if its URL parses, its original_path has the expected form, the archive holds
// a member of that path with equal size and SHA-256, and it has an ETag or a Last-Modified value.
TEST(ConditionalResources, OnlyVerifiedBodiesWithValidators) {
    auto path = [](char c) { return "original/" + std::string(64, c) + ".html"; };
    // Sizes and digests are those of the stored members, to be compared with the report's 5 bytes
    // and kSha. Member c differs in size and d in the first digit. "offline/x" and "original"
    // match in both, so only their paths can rule them out. The transparent comparator lets find
    // take a string_view.
    std::map<std::string, ArchiveMember, std::less<>> members = {
        {path('a'), {5, kSha}}, {path('b'), {5, kSha}}, {path('c'), {6, kSha}}, {path('d'), {5, "0" + kSha.substr(1)}},
        {"offline/x", {5, kSha}}, {"original", {5, kSha}}};
    // Returns a pointer into the map, or null for an unknown path. The map must outlive the lookup
    // and stay unchanged while such pointers are used.
    MemberLookup lookup = [&](std::string_view p) -> const ArchiveMember* {
        auto it = members.find(p);
        return it == members.end() ? nullptr : &it->second;
    };
    // Sets exactly one of the two validators, so /a and /b show that either is sufficient alone.
    auto resource = [&](std::string url, std::string original, bool etag) {
        Resource r = plain_resource();
        r.url = std::move(url);
        r.original_path = std::move(original);
        r.bytes = 5;
        if (etag) r.etag = "\"1\"";
        else r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
        return r;
    };
    Report report;
    report.resources = {
        resource("https://a.test/a", path('a'), true),
        resource("https://a.test/b", path('b'), false),
        resource("https://a.test/c", path('c'), true),     // size differs
        resource("https://a.test/d", path('d'), true),     // SHA-256 differs
        resource("https://a.test/e", "offline/x", true),   // not under original/
        resource("https://a.test/f", "original", true),    // too short
        resource("not a url", path('a'), true),             // URL does not parse
        resource("https://a.test/g", path('z'), true),     // not in the archive
    };
    Resource bare = resource("https://a.test/h", path('a'), true);
    bare.etag.reset();
    report.resources.push_back(bare);  // no validator
    // It has the same URL and empty headers as the first resource, hence the same key, but another
    // path and validator, so the comparison below can tell which of the two was kept.
    Resource later = resource("https://a.test/a", path('b'), false);
    report.resources.push_back(later);  // same key: replaces the first

    auto kept = conditional_resources(report, lookup);
    // Ten resources went in: seven are refused, /a and its later duplicate share one key, and /b
    // has the other.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(persistence::RequestKey{report_url("https://a.test/a"), {}}), later);
    EXPECT_TRUE(kept.count(persistence::RequestKey{report_url("https://a.test/b"), {}}));
}

}  // namespace
}  // namespace wick_core::web
