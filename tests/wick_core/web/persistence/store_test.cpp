/*
 * Exercises the on-disk store of a crawl: opening its folder, its file helpers, its JSON records,
 * its operations on keys, and its state after a kill. A body reaches the store in two steps, first
 * as a part file at the key's path and then through finish, which turns it into a body with a
 * record. Opening takes a lock for the life of the Store, so the tests close one Store in an inner
 * scope before they open the next on the same folder. A second Store also starts without what the
 * first remembered, which is how the tests force files to be read again. The crash tests run one
 * operation in a forked child, kill it at a named point and reopen the folder in the parent.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/messages.hpp"

#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"
#include "wick_core/source/http_options.hpp"
#include "wick_core/web/persistence/store.hpp"
#include "wick_core/web/report.hpp"

namespace wick_core::web::persistence {
namespace {

using tarnwick_test::error_of;

namespace fs = std::filesystem;
using browser::RequestHeaders;
using tarnwick_test::read_file;
using tarnwick_test::TempDir;
using tarnwick_test::write_file;

constexpr std::string_view kStoreStart = "https://site.test/";

url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// The settings, the previous snapshot and the credentials id all count towards the folder's
// identity along with the start URL, so calls that must find earlier files have to pass equal
// values for all of them.
Store open_store(const fs::path& folder, const HttpOptions& options = {},
                 const std::optional<std::string>& previous = std::nullopt,
                 const std::optional<std::string>& auth = std::nullopt) {
    return Store::open(folder, kStoreStart, options, previous, auth);
}


// Size and digest are computed from the given text, not from a file, so a test can hand finish a
// record whose part file is absent. The URL is stored as given and may differ from the URL of the
// key the record is filed under.
StoredBody record_for(const url::Url& url, std::string_view body) {
    StoredBody record{url};
    record.status = 200;
    record.content_type = "text/html";
    record.bytes = body.size();
    record.sha256 = sha256_hex(body);
    return record;
}

// Writes `body` as the key's part file and finishes it.
void store_body(Store& store, const url::Url& url, const RequestHeaders& headers, std::string_view body) {
    // The part file has to exist before finish is called, because finish moves it into place and
    // fails without it.
    write_file(store.path(url, headers, "part"), std::string(body));
    store.finish(url, headers, record_for(url, body));
}

TEST(StoreFolder, IdentityKeepsOrEmptiesTheFolder) {
    TempDir dir;
    fs::path folder = dir.path() / "store";
    // The first open writes the identity that later opens are compared with. Files planted
    // afterwards survive only while that identity still matches.
    HttpOptions options;
    { Store store = open_store(folder, options); }
    write_file(folder / "keep.body", "x");
    fs::create_directory(folder / "sub");
    write_file(folder / "sub" / "inner", "y");

    // The same settings, parallel downloads aside, keep everything.
    HttpOptions faster = options;
    faster.parallel_downloads = 8;
    { Store store = open_store(folder, faster); }
    EXPECT_TRUE(fs::exists(folder / "keep.body"));

    HttpOptions other = options;
    other.max_pages = 7;
    struct Case {
        const char* name;
        // The open is deferred so that it runs after the loop has planted its files, and so that
        // two cases never hold the folder's lock together.
        std::function<Store()> open;
    };
    // The order matters: each case is compared with the identity left by the one before it. For
    // example, "credentials" repeats the arguments of "previous" and adds only the id, so the id
    // alone must cause the emptying.
    const Case cases[] = {
        {"options", [&] { return open_store(folder, other); }},
        {"start url", [&] { return Store::open(folder, "https://other.test/", options, std::nullopt, std::nullopt); }},
        {"previous", [&] { return open_store(folder, options, "snap-1"); }},
        {"credentials", [&] { return open_store(folder, options, "snap-1", "0b6f2a5e-3c7d-4e8f-9a1b-2c3d4e5f6a7b"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preceding case removed these entries, so they are planted again. Without them a case
        // that wrongly kept the folder would still pass.
        write_file(folder / "keep.body", "x");
        fs::create_directories(folder / "sub");
        { Store store = c.open(); }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with the expected list.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"identity", "lock"}));
    }

    // A trailing line end is another identity.
    std::string text = read_file(folder / "identity");
    EXPECT_EQ(text.size(), 64u);
    // The next open passes the same arguments as the last case, so the added line end is the only
    // difference: 65 characters against 64. The comparison is therefore exact, and the open
    // empties the folder and writes the 64-character text back.
    write_file(folder / "identity", text + "\n");
    write_file(folder / "keep.body", "x");
    { Store store = open_store(folder, options, "snap-1", "0b6f2a5e-3c7d-4e8f-9a1b-2c3d4e5f6a7b"); }
    EXPECT_FALSE(fs::exists(folder / "keep.body"));
    EXPECT_EQ(read_file(folder / "identity"), text);
}

// A folder without an identity file is emptied on its first open, which makes the planted links
// subject to removal. One link points to a folder and one to a file, since a recursive removal
// could treat them differently.
TEST(StoreFolder, EmptyingUnlinksSymbolicLinksWithoutFollowingThem) {
    TempDir dir;
    fs::path folder = dir.path() / "store";
    fs::create_directories(dir.path() / "outside" / "deep");
    write_file(dir.path() / "outside" / "deep" / "precious", "keep me");
    write_file(dir.path() / "outside-file", "keep me too");
    fs::create_directories(folder);
    fs::create_directory_symlink(dir.path() / "outside", folder / "folder-link");
    fs::create_symlink(dir.path() / "outside-file", folder / "file-link");
    { Store store = open_store(folder); }
    // symlink_status looks at the link itself. A plain exists follows the link, so it could not
    // tell a removed link from one left dangling after its target was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "folder-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "file-link")));
    EXPECT_EQ(read_file(dir.path() / "outside" / "deep" / "precious"), "keep me");
    EXPECT_EQ(read_file(dir.path() / "outside-file"), "keep me too");
}

// The lock belongs to the Store object, passes along when the object is moved, and is released
// when the holder is destroyed.
TEST(StoreFolder, OneCrawlAtATime) {
    TempDir dir;
    fs::path folder = dir.path() / "store";
    {
        Store first = open_store(folder);
        write_file(folder / "a.json", "{}");
        // Different settings would empty the folder if the open went ahead. That a.json survives
        // shows the lock is taken before the identity is acted on.
        HttpOptions other;
        other.max_pages = 3;
        // The message is translated, so the language is fixed to English for the comparison. Only
        // its beginning is compared, because more text follows the colon.
        std::string error =
            i18n::with_language(i18n::Language::English, [&] { return error_of([&] { open_store(folder, other); }); });
        EXPECT_EQ(error.rfind("Another operation is already running: ", 0), 0u) << error;
        EXPECT_TRUE(fs::exists(folder / "a.json"));  // untouched by the refused open
        // The moved-from object is still in scope here, and the folder must stay locked through
        // the new holder. The open after this block succeeds only if destroying both objects gives
        // the lock up.
        Store moved = std::move(first);
        EXPECT_NE(error_of([&] { open_store(folder); }), "no error");
    }
    EXPECT_NO_THROW(open_store(folder));
}

TEST(StoreFiles, RoutinesAtTheirEdges) {
    TempDir dir;
    // Removing a file that does not exist counts as success, so callers need not check first.
    // atomic_write, in contrast, needs a path with a folder part and refuses a bare file name.
    EXPECT_NO_THROW(remove_file(dir.path() / "missing"));
    EXPECT_EQ(error_of([] { atomic_write("name-only", "x"); }), "Missing checkpoint directory");

    write_file(dir.path() / "target", "old");
    atomic_write(dir.path() / "target", "new");
    EXPECT_EQ(read_file(dir.path() / "target"), "new");
    // After a successful write the temporary file must be gone, having taken the target's place.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u);

    // hash_reader starts at the descriptor's current offset, not at the beginning of the file.
    // With "new" and an offset of 1 it reads "ew", hence a count of 2.
    int fd = ::open((dir.path() / "target").c_str(), O_RDONLY);
    ::lseek(fd, 1, SEEK_SET);
    auto [count, digest] = hash_reader(fd);
    ::close(fd);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(digest, sha256_hex("ew"));
    write_file(dir.path() / "empty", "");
    fd = ::open((dir.path() / "empty").c_str(), O_RDONLY);
    EXPECT_EQ(hash_reader(fd), std::make_pair(std::uint64_t{0}, sha256_hex("")));
    ::close(fd);

    // The destination must not exist yet: the first call creates it, and the same call repeated
    // fails instead of replacing the file.
    link_or_copy(dir.path() / "target", dir.path() / "linked");
    EXPECT_EQ(read_file(dir.path() / "linked"), "new");
    EXPECT_NE(error_of([&] { link_or_copy(dir.path() / "target", dir.path() / "linked"); }), "no error");
}

TEST(StoreRecords, MalformedRecordsAreRefusedWithTheirReason) {
    struct Case {
        const char* text;
        std::function<void(std::string_view)> read;
        const char* error;  // start of the expected message
    };
    // The three readers return different types, so each is wrapped to discard its result and fit
    // the one function type in the table.
    auto stored = [](std::string_view t) { StoredBody::parse(t); };
    auto partial = [](std::string_view t) { Partial::parse(t); };
    auto rendered = [](std::string_view t) { RenderedPage::parse(t); };
    // Errors met while reading win over fields that are missing at the end: the record with two
    // url keys also lacks status, yet the duplicate is reported. A status of 70000 exceeds the
    // 65535 that a u16 holds. A null etag is refused in a Partial, although a StoredBody accepts
    // one.
    const Case cases[] = {
        {R"({"url":"https://a.test/","status":200,"content_type":"t","bytes":1,"sha256":"s"})", stored,
         "missing field `reused`"},
        {R"({"url":"https://a.test/","status":70000,"content_type":"t","bytes":1,"sha256":"s","reused":false})",
         stored, "invalid value"},
        {R"({"url":"https://a.test/","status":200,"content_type":"t","bytes":-1,"sha256":"s","reused":false})",
         stored, "invalid value"},
        {R"({"url":"https://a.test/","url":"https://b.test/"})", stored, "duplicate field `url`"},
        {R"({"url":"https://a.test/","status":"200"})", stored, "invalid type: string \"200\", expected u16"},
        {R"([1])", stored, "invalid type"},
        {R"("text")", stored, "invalid type: string \"text\", expected struct StoredBody"},
        {R"({"url":"https://a.test/")", stored, ""},
        {R"({"url":"u","etag":"e","length":5,"content_type":"t"})", partial, "missing field `committed`"},
        {R"({"url":"u","etag":null,"length":5,"committed":1,"content_type":"t"})", partial, "invalid type: null"},
        {R"({"html":"x","requests":[{"url":"https://a.test/","headers":{}}],"settled":true})", rendered,
         "missing field `destination`"},
        {R"({"html":"x","requests":[{"url":"https://a.test/","headers":{},"destination":"Script"}],"settled":true})",
         rendered, "unknown variant `Script`"},
        {R"({"html":"x","requests":[]})", rendered, "missing field `settled`"},
        {R"(5)", [](std::string_view t) { RequestKey::parse(t); },
         "data did not match any variant of untagged enum SavedRequestKey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error = error_of([&] { c.read(c.text); });
        // This check carries the case with an empty expected message, since every string begins
        // with an empty one. There, any failure will do, but parsing must not succeed.
        EXPECT_NE(error, "no error");
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }

    // Optional keys take their defaults; the writer writes every key in order.
    StoredBody body =
        StoredBody::parse(R"({"url":"https://a.test/x","status":200,"content_type":"t","bytes":1,"sha256":"s",)"
                          R"("reused":true,"extra":1})");
    // The input has no etag, last_modified or browser_headers, and one unknown key. The missing
    // ones become empty, the unknown one is ignored and is not written back.
    EXPECT_FALSE(body.etag);
    EXPECT_FALSE(body.last_modified);
    EXPECT_TRUE(body.browser_headers.empty());
    EXPECT_EQ(body.compact(),
              R"({"url":"https://a.test/x","status":200,"content_type":"t","bytes":1,"sha256":"s","etag":null,)"
              R"("last_modified":null,"reused":true,"browser_headers":[]})");
    EXPECT_EQ(StoredBody::parse(body.compact()), body);
    RenderedPage page{"<p>", {{parse_url("https://a.test/i.png"), {"image/*", std::nullopt},
                               browser::Destination::Image}}, false};
    EXPECT_EQ(RenderedPage::parse(page.compact()), page);
    // A request key may be a bare URL string, which stands for that URL with empty headers.
    EXPECT_EQ(RequestKey::parse(R"("https://a.test/x")"), (RequestKey{parse_url("https://a.test/x"), {}}));
}

// A body is hashed against its record at most once per Store, and the result is remembered. Within
// one Store, complete can thus answer from memory, while a new Store has to look at the file.
TEST(StoreOperations, CompleteRecordChecksTheBodyOnce) {
    TempDir dir;
    fs::path folder = dir.path() / "store";
    url::Url url = parse_url("https://site.test/page");
    RequestHeaders headers{"text/html", std::nullopt};
    {
        Store store = open_store(folder);
        store_body(store, url, headers, "hello");
        store.save_rendered(url, headers, RenderedPage{"<p>", {}, true});
        // A body changed after it was verified in this store's life is not noticed.
        write_file(store.path(url, headers, "body"), "jello");
        EXPECT_TRUE(store.complete(url, headers));
    }
    // "jello" has the same five bytes in length as "hello", so a size check would pass and only
    // the digest reveals the change. The mismatch removes the record, the body and the rendering
    // together, so that none is left to be paired with a later download.
    Store store = open_store(folder);
    EXPECT_FALSE(store.complete(url, headers));
    for (auto extension : {"json", "body", "rendered"})
        EXPECT_FALSE(fs::exists(store.path(url, headers, extension))) << extension;

    // Records that do not decode, or decode into another shape, disappear.
    for (std::string text : {"{not json", R"({"url":"https://site.test/page"})"}) {
        write_file(store.path(url, headers, "json"), text);
        EXPECT_FALSE(store.complete(url, headers));
        EXPECT_FALSE(fs::exists(store.path(url, headers, "json")));
    }
    // A part file that is missing fails finish after the old files went.
    store.save_rendered(url, headers, RenderedPage{"<p>", {}, true});
    // finish removes the key's old files before it renames the part file. When the rename fails,
    // the key is left with nothing, never with an old rendering next to a new body.
    EXPECT_NE(error_of([&] { store.finish(url, headers, record_for(url, "x")); }), "no error");
    EXPECT_FALSE(fs::exists(store.path(url, headers, "rendered")));
    EXPECT_FALSE(fs::exists(store.path(url, headers, "json")));
}

// The total comes from records whose file stem is a key hash. The other JSON files in the folder
// must neither add to the sum nor be deleted by the count.
TEST(StoreOperations, CompletedBytesCountsOnlyKeyRecords) {
    TempDir dir;
    Store store = open_store(dir.path() / "store");
    store_body(store, parse_url("https://site.test/a"), {}, "12345");
    url::Url b = parse_url("https://site.test/b");
    store_body(store, b, {}, "123");
    // An upper-case stem counts too.
    std::string upper = key_hash(b, {});
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::rename(store.path(b, {}, "json"), store.folder() / (upper + ".json"));
    fs::rename(store.path(b, {}, "body"), store.folder() / (upper + ".body"));
    // These two and the checkpoint written next are decoys that do not have a key hash as their
    // stem.
    write_file(store.folder() / "short.json", "{}");
    write_file(store.folder() / ".tmpabcdef", "{}");
    Checkpoint checkpoint;
    store.save_checkpoint(checkpoint);
    // Five bytes under /a and three under the renamed /b make eight.
    EXPECT_EQ(store.completed_bytes(), 8u);
    EXPECT_TRUE(fs::exists(store.folder() / "short.json"));
    EXPECT_EQ(store.checkpoint(), checkpoint);

    // An undecodable checkpoint is reported as absent and its file is deleted, so the next read
    // does not meet it again.
    write_file(store.folder() / "crawl.json", "{broken");
    EXPECT_FALSE(store.checkpoint());
    EXPECT_FALSE(fs::exists(store.folder() / "crawl.json"));
}

// A partial download can be resumed when committed is above zero and below length, and the part is
// a regular file of at least committed bytes.
TEST(StoreOperations, PartialIsUsableOnlyWithinItsBounds) {
    TempDir dir;
    Store store = open_store(dir.path() / "store");
    url::Url url = parse_url("https://site.test/big");
    struct Case {
        std::uint64_t committed;
        std::uint64_t length;
        std::size_t part_size;
        bool link;
        bool usable;
    };
    // The cases in order: nothing committed, everything committed, a part shorter than committed
    // (3 against 4), a symbolic link, an exact fit, and a part with extra bytes. In the last, 9
    // bytes are on disk but the offset returned is still 4, since only committed bytes count.
    const Case cases[] = {
        {0, 10, 5, false, false}, {10, 10, 10, false, false}, {4, 10, 3, false, false},
        {4, 10, 4, true, false},  {4, 10, 4, false, true},    {4, 10, 9, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.committed << "/" << c.length << " part " << c.part_size);
        // The earlier part must go first: creating a symbolic link fails if the path exists, and
        // after the link case a write would pass through the link to the real file.
        store.discard_partial(url, {});
        fs::path part = store.path(url, {}, "part");
        if (c.link) {
            write_file(dir.path() / "real", std::string(c.part_size, 'x'));
            fs::create_symlink(dir.path() / "real", part);
        } else {
            write_file(part, std::string(c.part_size, 'x'));
        }
        Partial record{url.href(), "\"e\"", c.length, c.committed, "t"};
        store.record_partial(url, {}, record);
        auto found = store.partial(url, {});
        EXPECT_EQ(found.has_value(), c.usable);
        if (found) { EXPECT_EQ(*found, std::make_pair(record, c.committed)); }
        // Being unusable does not delete the resume record. This differs from complete, which
        // removes what it rejects.
        EXPECT_TRUE(fs::exists(store.path(url, {}, "resume")));
    }
    write_file(store.path(url, {}, "resume"), "{");
    // A resume file that does not decode raises an error and stays in place, unlike a damaged
    // checkpoint or body record.
    EXPECT_NE(error_of([&] { store.partial(url, {}); }), "no error");
    EXPECT_TRUE(fs::exists(store.path(url, {}, "resume")));

    // Adopting onto a key with its own partial download replaces it.
    url::Url target = parse_url("https://site.test/big2");
    // The source's resume file still holds the broken text from above, so adopting has to work
    // from the record passed in. The part has 6 bytes, enough for the 3 that this record commits.
    write_file(store.path(url, {}, "part"), "source");
    write_file(store.path(target, {}, "part"), "target's own");
    Partial moved{target.href(), "\"e\"", 10, 3, "t"};
    store.adopt_partial(RequestKey{url, {}}, RequestKey{target, {}}, moved);
    EXPECT_EQ(read_file(store.path(target, {}, "part")), "source");
    EXPECT_EQ(store.partial(target, {})->first, moved);
    EXPECT_FALSE(fs::exists(store.path(url, {}, "resume")));
}

// A record the store has read or written is no longer complete once it
// was adopted by another key or retired with a finished crawl.
TEST(StoreOperations, RecordsReadBeforeGoAwayWithTheirFiles) {
    TempDir dir;
    Store store = open_store(dir.path() / "store");
    url::Url url = parse_url("https://site.test/a");
    url::Url other = parse_url("https://site.test/b");
    store_body(store, url, {}, "first");
    ASSERT_TRUE(store.complete(url, {}));
    // Retiring must also clear what the Store remembers, or the complete call above would keep its
    // positive answer. The record is not lost: it remains readable through stale.
    store.retire_finished();
    EXPECT_FALSE(store.complete(url, {}));
    auto stale = store.stale(url, {});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->sha256, sha256_hex("first"));

    write_file(store.path(other, {}, "part"), "second");
    store.finish(other, {}, record_for(other, "second"));
    ASSERT_TRUE(store.complete(other, {}));
    url::Url moved = parse_url("https://site.test/c");
    // The record keeps the URL /b although it is filed under the key of /c. The source key was
    // verified just before, so its remembered result has to be dropped along with its files.
    store.adopt_complete(RequestKey{other, {}}, RequestKey{moved, {}}, record_for(other, "second"));
    EXPECT_FALSE(store.complete(other, {}));
    EXPECT_TRUE(store.complete(moved, {}));
}

TEST(StoreOperations, MatchingBodyComparesTheFinalUrl) {
    TempDir dir;
    Store store = open_store(dir.path() / "store");
    url::Url requested = parse_url("https://site.test/old");
    url::Url final = parse_url("https://site.test/new");
    // A body stored under the requested URL's key, recorded with the final URL.
    write_file(store.path(requested, {}, "part"), "body");
    store.finish(requested, {}, record_for(final, "body"));
    // The first URL and the headers select the key, and the second URL is compared with the one
    // inside the record. Size and digest must match as well, so each of the two calls below fails
    // on one differing argument.
    auto found = store.matching_body(requested, {}, final, 4, sha256_hex("body"));
    EXPECT_EQ(found, store.path(requested, {}, "body"));
    EXPECT_FALSE(store.matching_body(requested, {}, requested, 4, sha256_hex("body")));
    EXPECT_FALSE(store.matching_body(requested, {}, final, 5, sha256_hex("body")));

    Resource resource;
    resource.url = requested.href();
    resource.final_url = final.href();
    resource.bytes = 4;
    resource.sha256 = sha256_hex("body");
    // body_path does the same lookup from a report entry: url gives the key and final_url the
    // expected recorded URL. A final_url that does not parse is an error, not a miss.
    EXPECT_EQ(body_path(store, resource), found);
    resource.final_url = "not a url";
    EXPECT_NE(error_of([&] { body_path(store, resource); }), "no error");

    // Adopting makes the final URL's key complete and drops the old one.
    store.adopt_complete(RequestKey{requested, {}}, RequestKey{final, {}}, record_for(final, "body"));
    EXPECT_TRUE(store.complete(final, {}));
    EXPECT_FALSE(fs::exists(store.path(requested, {}, "json")));
    EXPECT_FALSE(fs::exists(store.path(requested, {}, "body")));
}

// Bodies and records are flushed in groups, so a checkpoint may only be
// written once every file written before it was flushed: a file that cannot
// be flushed keeps the earlier checkpoint, and the next one tries again.
TEST(StoreOperations, CheckpointWaitsForTheFilesBeforeIt) {
    TempDir dir;
    Store store = open_store(dir.path() / "store");
    url::Url url = parse_url("https://site.test/a");
    url::Url other = parse_url("https://site.test/b");
    store_body(store, url, {}, "first");
    Checkpoint first;
    first.attempted = 1;
    store.save_checkpoint(first);

    store_body(store, other, {}, "second");
    fs::path body = store.path(other, {}, "body");
    fs::remove(body);
    // The target is the link's own file name, resolved in the same folder, so opening it loops and
    // fails for any user. Removing permissions would not stop a privileged one.
    fs::create_symlink(body.filename(), body);  // a link to itself cannot be opened
    Checkpoint second;
    second.attempted = 2;
    EXPECT_THROW(store.save_checkpoint(second), Error);
    EXPECT_EQ(store.checkpoint(), first);

    // With the link removed nothing exists at the body's path, and the save must now succeed: a
    // pending file that has vanished does not block a checkpoint, while one that cannot be opened
    // does.
    fs::remove(body);
    store.save_checkpoint(second);
    EXPECT_EQ(store.checkpoint(), second);
}

// --- A crash between the steps of an operation -------------------------------------

std::string g_stop_at;

// SIGKILL cannot be caught and runs no destructors, so the folder stays exactly as the operation
// left it at this point.
void stop_here(std::string_view point) {
    if (point == g_stop_at) ::kill(::getpid(), SIGKILL);
}

// Runs `step` in a child process that is killed at `point`; true when it was.
bool killed_at(const std::string& point, const std::function<void()>& step) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // Both globals are set after the fork and so change in the child only. The parent's own
        // store calls never stop.
        g_stop_at = point;
        crash_point = stop_here;
        // The child must not return into the test framework, so each way out ends in _exit, which
        // also skips the exit handlers inherited from the parent.
        try {
            step();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that finishes or throws exits normally and gives false, so a crash point that is
    // never reached fails the test instead of passing unnoticed.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// What the next run reads back: a complete record only with its own body.
void expect_consistent(Store& store, const url::Url& url, const RequestHeaders& headers) {
    // Having no record is an acceptable outcome, because the page can be fetched again. If there
    // is one, size and digest are recomputed here from the file, independently of the store's own
    // check.
    auto record = store.complete(url, headers);
    if (!record) return;
    std::string body = read_file(store.path(url, headers, "body"));
    EXPECT_EQ(record->bytes, body.size());
    EXPECT_EQ(record->sha256, sha256_hex(body));
}

TEST(StoreCrash, EveryStepLeavesAStoreTheNextRunReadsBack) {
    TempDir dir;
    fs::path folder = dir.path() / "store";
    url::Url url = parse_url("https://site.test/page");
    url::Url other = parse_url("https://site.test/moved");
    RequestHeaders headers{"text/html", "ru"};
    const std::string points[] = {"finish:removed", "finish:renamed", "finish:recorded", "atomic_write:written",
                                  "atomic_write:flushed"};
    for (const auto& point : points) {
        SCOPED_TRACE(point);
        fs::remove_all(folder);
        {
            Store store = open_store(folder);
            store_body(store, url, headers, "old body");
            store.save_rendered(url, headers, RenderedPage{"<p>old", {}, true});
            // The first finish consumed the earlier part, so this starts a second download for the
            // key beside its finished body and rendering. The resume record commits 5 of 30 bytes,
            // within the bounds that partial accepts.
            write_file(store.path(url, headers, "part"), "a new, longer body");
            store.record_partial(url, headers, Partial{url.href(), "\"e\"", 30, 5, "text/html"});
            // The lock of a store held by the killed child ends with it.
        }
        EXPECT_TRUE(killed_at(point, [&] {
            Store store = open_store(folder);
            store.finish(url, headers, record_for(url, "a new, longer body"));
        }));
        Store store = open_store(folder);
        expect_consistent(store, url, headers);
        auto record = store.complete(url, headers);
        // The new body may be complete only if the rendering of the old one is already gone. This
        // is why finish removes files before it renames.
        if (record && record->sha256 == sha256_hex("a new, longer body")) {
            EXPECT_FALSE(store.rendered(url, headers));  // never a rendering of another body
        }
        if (auto partial = store.partial(url, headers)) {
            EXPECT_TRUE(fs::exists(store.path(url, headers, "part")));
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            // At most a stray temporary file, which the next emptying removes.
            std::string name = entry.path().filename();
            // Four characters for ".tmp" and six more make ten.
            if (name.rfind(".tmp", 0) == 0) { EXPECT_EQ(name.size(), 10u); }
        }
    }

    // Adopting completes the target key through finish, so finish's crash points are reached here
    // too, between the linking of the body and the removal of the source's record and files.
    const std::string adopt_points[] = {"adopt_complete:linked", "finish:removed", "finish:renamed",
                                        "finish:recorded", "adopt_complete:finished", "adopt_complete:unrecorded"};
    for (const auto& point : adopt_points) {
        SCOPED_TRACE(point);
        fs::remove_all(folder);
        {
            Store store = open_store(folder);
            store_body(store, url, headers, "body");
        }
        EXPECT_TRUE(killed_at(point, [&] {
            Store store = open_store(folder);
            store.adopt_complete(RequestKey{url, headers}, RequestKey{other, headers}, record_for(url, "body"));
        }));
        Store store = open_store(folder);
        expect_consistent(store, url, headers);
        expect_consistent(store, other, headers);
        // The body is never lost: one of the two keys holds it.
        EXPECT_TRUE(store.complete(url, headers) || store.complete(other, headers) ||
                    fs::exists(store.path(other, headers, "part")) || fs::exists(store.path(other, headers, "body")));
    }

    for (const auto& point : {"adopt_partial:moved", "adopt_partial:recorded"}) {
        SCOPED_TRACE(point);
        fs::remove_all(folder);
        Partial record{url.href(), "\"e\"", 30, 5, "text/html"};
        {
            Store store = open_store(folder);
            // Five bytes for 5 committed is the smallest part that still counts as usable.
            write_file(store.path(url, headers, "part"), "12345");
            store.record_partial(url, headers, record);
        }
        EXPECT_TRUE(killed_at(point, [&] {
            Store store = open_store(folder);
            store.adopt_partial(RequestKey{url, headers}, RequestKey{other, headers}, record);
        }));
        Store store = open_store(folder);
        EXPECT_FALSE(store.partial(url, headers));  // the source's part is gone
        // The part moves before the target's record is written, so after the earlier kill the
        // target may have no usable partial. When it has one, all five bytes must still be
        // counted.
        if (auto found = store.partial(other, headers)) { EXPECT_EQ(found->second, 5u); }
    }

    // A checkpoint write cut off leaves the earlier checkpoint.
    for (const auto& point : {"atomic_write:written", "atomic_write:flushed"}) {
        SCOPED_TRACE(point);
        fs::remove_all(folder);
        // Each Store in this block is a temporary that lives for one statement, so the lock is
        // free again before the child is forked and before the final read.
        Checkpoint first;
        first.attempted = 1;
        { open_store(folder).save_checkpoint(first); }
        EXPECT_TRUE(killed_at(point, [&] {
            Checkpoint second;
            second.attempted = 2;
            open_store(folder).save_checkpoint(second);
        }));
        EXPECT_EQ(open_store(folder).checkpoint(), first);
    }
}

}  // namespace
}  // namespace wick_core::web::persistence
