/*
 * Pins down how captured URLs become file paths under the offline folder, and how those paths
 * become links again. Components are cleaned and capped first, Paths then hands out unique names,
 * and Links picks the captured resource that a reference means. A Paths object remembers what it
 * has assigned, so within a test the order of the calls decides which URL gets the plain name and
 * which gets a hash suffix. The last test writes the page list to a temporary folder and compares
 * the file's text.
 */
#include "wick_core/web/offline/paths.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/sha256.hpp"

namespace wick_core::web::offline {
namespace {

// A malformed address in a test throws here instead of passing on as an empty URL.
url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// The suffix is the first 12 hex digits of the SHA-256 of a key. The expectations name the key
// because it differs: a file is keyed by its full URL, a folder by its raw, still escaped segment.
std::string h(std::string_view key) { return sha256_hex(key).substr(0, 12); }

// Passes the same URL for both address arguments, so these tests cover the case where the two
// agree.
std::string assign(Paths& paths, std::string_view url, std::string_view extension, bool entry = false) {
    return paths.assign(parse_url(url), parse_url(url), extension, entry);
}

// The rows fix an order of steps: unescape, fold by NFKC, replace what is not allowed with "_",
// trim dots and spaces at the ends, then guard device names. An escaped slash therefore ends up as
// "_" and cannot add a folder level. The device check looks at the part before the first dot,
// without regard to case or a trailing space, so "nul .tar.gz" gets a prefix while "lpt9x" does
// not. A name with nothing left becomes "_".
TEST(PortableComponent, CleansCutsAndAvoidsDeviceNames) {
    struct Case {
        std::string_view raw, want;
    };
    const Case cases[] = {
        {"about-us_2024.html", "about-us_2024.html"},
        {"%D0%9A%D0%BE%D1%82%20cat", "Кот cat"},
        {"con.txt", "_con.txt"},
        {"CON", "_CON"},
        {"com1", "_com1"},
        {"com0", "com0"},
        {"nul .tar.gz", "_nul .tar.gz"},
        {"lpt9x", "lpt9x"},
        {"%00", "_"},
        {"", "_"},
        {"...", "_"},
        {" .name.. ", "name"},
        {"a%2Fb?c", "a_b_c"},
        {"%EF%AC%81le", "file"},     // the ligature "ﬁ" under NFKC
        {"%FFx", "_x"},              // invalid UTF-8 becomes U+FFFD, then "_"
        {"%E2%85%A0-%C2%B2", "I-2"},  // NFKC turns Roman numeral one and superscript two into I and 2
        {"x%E2%80%8By", "x_y"},      // a zero-width space is neither letter nor digit
    };
    for (const auto& c : cases) EXPECT_EQ(portable_component(c.raw), c.want) << c.raw;

    // The cap is 64 bytes, not characters.
    EXPECT_EQ(portable_component(std::string(200, 'a')), std::string(64, 'a'));
    // 40 two-byte letters: the 33rd would pass 64 bytes.
    std::string cyrillic;
    for (int i = 0; i < 40; ++i) cyrillic += "ж";
    std::string cut;
    // 32 letters of two bytes fill the 64 bytes exactly. The cut falls between letters, so no half
    // of a UTF-8 sequence is left behind.
    for (int i = 0; i < 32; ++i) cut += "ж";
    EXPECT_EQ(portable_component(cyrillic), cut);
    // A replaced three-byte symbol still counts its own length against the cap.
    EXPECT_EQ(portable_component(std::string(62, 'a') + "%E2%82%AC"), std::string(62, 'a'));
}

// Two paths with equal keys would be one file on a disk that ignores case. The key uses full case
// folding: "ß" becomes "ss", which plain lower-casing would miss.
TEST(PathKey, CollidesWithoutRegardToCase) {
    EXPECT_EQ(path_key("offline/Photo.JPG"), path_key("offline/photo.jpg"));
    EXPECT_EQ(path_key("offline/Straße"), path_key("offline/STRASSE"));
    EXPECT_EQ(path_key("offline/ПРИВЕТ"), path_key("offline/привет"));
    EXPECT_NE(path_key("offline/a"), path_key("offline/b"));
}

// One Paths object serves all the calls, so each expectation depends on the names taken above it.
// Moving a line can change which URL gets the suffix.
TEST(Paths, AssignsUniquePortablePaths) {
    Paths paths;
    EXPECT_EQ(assign(paths, "https://site.test/", "html"), "offline/index.html");
    EXPECT_EQ(assign(paths, "https://site.test/index.html", "html"),
              "offline/index--" + h("https://site.test/index.html") + ".html");
    // A query earns the suffix even though "offline/a.html" is still free, because the query does
    // not show in the file name.
    EXPECT_EQ(assign(paths, "https://site.test/a?x=1", "html"), "offline/a--" + h("https://site.test/a?x=1") + ".html");
    // An empty query counts as a query too: "/b?" and "/b" are different URLs.
    EXPECT_EQ(assign(paths, "https://site.test/b?", "html"), "offline/b--" + h("https://site.test/b?") + ".html");
    // The extension passed in replaces the matching ".JPG". The next call then collides with this
    // name through the case-blind key.
    EXPECT_EQ(assign(paths, "https://site.test/Photo.JPG", "jpg"), "offline/Photo.jpg");
    EXPECT_EQ(assign(paths, "https://site.test/photo.jpg", "jpg"),
              "offline/photo--" + h("https://site.test/photo.jpg") + ".jpg");
    // An extension that does not match the type stays in the name, and the right one is added
    // after it.
    EXPECT_EQ(assign(paths, "https://site.test/page.php", "html"), "offline/page.php.html");
    EXPECT_EQ(assign(paths, "https://site.test/CON/%00/x.png", "png"), "offline/_CON/_/x.png");
    // The same raw folders lead back to the same cleaned folders, without a suffix.
    EXPECT_EQ(assign(paths, "https://site.test/CON/%00/y.png", "png"), "offline/_CON/_/y.png");
    EXPECT_EQ(assign(paths, "https://site.test/docs/", "html"), "offline/docs/index.html");

    // Two raw segments that clean to one component under the same parent.
    EXPECT_EQ(assign(paths, "https://site.test/a%20b./1.css", "css"), "offline/a b/1.css");
    // "a b" already belongs to the raw segment "a%20b.", so this folder takes a suffix made from
    // its own raw segment.
    EXPECT_EQ(assign(paths, "https://site.test/a%20b/2.css", "css"), "offline/a b--" + h("a%20b") + "/2.css");
    // The first raw segment finds its folder again, so the mapping is remembered per raw segment.
    EXPECT_EQ(assign(paths, "https://site.test/a%20b./3.css", "css"), "offline/a b/3.css");
}

// Flattening drops all the folders and puts the file directly under "offline", with a hash of the
// full URL to keep it unique.
TEST(Paths, DeepOrLongFoldersAreFlattened) {
    Paths paths;
    std::string deep = "https://site.test";
    // 61 folders are one more than the 60 that are kept below.
    for (int i = 0; i < 61; ++i) deep += "/d";
    deep += "/file.png";
    EXPECT_EQ(assign(paths, deep, "png"), "offline/file--" + h(deep) + ".png");

    std::string sixty = "https://site.test";
    for (int i = 0; i < 60; ++i) sixty += "/e";
    // The first ten characters are enough to tell: a flattened path would go on with "f--" after
    // "offline/".
    EXPECT_EQ(assign(paths, sixty + "/f.png", "png").substr(0, 10), "offline/e/");

    // Each folder is under the 64-byte cap and there are just three of them, so it is the total
    // length, 183 bytes with their slashes, that causes the flattening.
    const std::string long_url = "https://site.test/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/" +
                                 std::string(60, 'c') + "/page.html";
    EXPECT_EQ(assign(paths, long_url, "html"), "offline/page--" + h(long_url) + ".html");
}

// "offline/index.html" is either the entry page or the page list, so no other page may take it.
TEST(Paths, IndexStaysFreeForThePageList) {
    {
        Paths paths;
        // Has to come before the first assign, or "/" would take the index as it does in the last
        // block.
        paths.reserve_index();
        EXPECT_EQ(assign(paths, "https://site.test/", "html", false),
                  "offline/index--" + h("https://site.test/") + ".html");
    }
    {
        // An entry page that does not land on the index keeps it for its copy.
        Paths paths;
        // Assigning an entry page to another path reserves the index as a side effect, which the
        // next call shows.
        EXPECT_EQ(assign(paths, "https://site.test/start/home.html", "html", true), "offline/start/home.html");
        EXPECT_EQ(assign(paths, "https://site.test/index.html", "html"),
                  "offline/index--" + h("https://site.test/index.html") + ".html");
    }
    {
        Paths paths;
        EXPECT_EQ(assign(paths, "https://site.test/", "html", true), "offline/index.html");
    }
}

// References are relative to the folder of the page they stand in: from "offline/docs/x/" it takes
// two steps up to reach "offline/img/". A link to the page itself is empty. Spaces and non-ASCII
// letters are escaped in the reference although the file name has them raw.
TEST(LocalUrl, RelativeReferencesBetweenPaths) {
    struct Case {
        std::string_view from, to, want;
    };
    const Case cases[] = {
        {"offline/index.html", "offline/a.png", "a.png"},
        {"offline/index.html", "offline/img/a.png", "img/a.png"},
        {"offline/docs/x/page.html", "offline/img/a.png", "../../img/a.png"},
        {"offline/docs/page.html", "offline/docs/other.html", "other.html"},
        {"offline/docs/page.html", "offline/docs/page.html", ""},
        {"offline/a b/Кот.html", "offline/c.css", "../c.css"},
        {"offline/index.html", "offline/a b/Кот.html", "a%20b/%D0%9A%D0%BE%D1%82.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_reference(local_url(c.from), local_url(c.to)), c.want) << c.to;
}

// The URL is copied before it is moved, so both fields hold it. A test for a redirect overwrites
// final_url afterwards.
Resource resource(std::string url, std::string path, std::string type, browser::RequestHeaders headers = {}) {
    Resource r;
    r.url = url;
    r.final_url = std::move(url);
    r.offline_path = std::move(path);
    r.content_type = std::move(type);
    r.request_headers = std::move(headers);
    return r;
}

// Three captures share one URL and differ in type and request headers. The headers sent while
// rendering decide first, then the type that suits the kind of link, then the first capture
// without special headers.
TEST(Links, ResolveByRenderingThenTypeThenPlainVariant) {
    const std::string image = "https://site.test/logo";
    browser::RequestHeaders accept;
    accept.accept = "image/avif,image/webp";
    std::vector<Resource> resources{
        resource(image, "offline/logo.html", "text/html"),
        resource(image, "offline/logo--1.webp", "image/webp", accept),
        resource(image, "offline/logo--2.png", "image/png"),
    };
    // The alias and the final address are set before Links is built from the list, since both must
    // be found as keys.
    resources[0].aliases = {"https://site.test/old-logo"};
    resources[2].final_url = "https://cdn.test/logo.png";
    const Links links(resources);
    // Gives a missing result a printable value that no pathname can equal, as a pathname here
    // starts with a slash.
    auto path_of = [](const std::optional<url::Url>& local) {
        return local ? std::string(local->pathname()) : std::string("none");
    };

    const std::vector<browser::BrowserRequest> rendering{{parse_url(image), accept, browser::Destination::Image}};
    EXPECT_EQ(path_of(links.resolve(image, LinkKind::Image, rendering)), "/offline/logo--1.webp");
    EXPECT_EQ(path_of(links.resolve(image, LinkKind::Image, {})), "/offline/logo--1.webp");  // first image by type
    // The rendering's image request does not pull a page link onto the image: the HTML capture
    // wins.
    EXPECT_EQ(path_of(links.resolve(image, LinkKind::Page, rendering)), "/offline/logo.html");
    EXPECT_EQ(path_of(links.resolve(image, LinkKind::Stylesheet, {})), "/offline/logo.html");  // first plain one
    EXPECT_EQ(path_of(links.resolve("https://site.test/old-logo", LinkKind::Other, {})), "/offline/logo.html");
    EXPECT_EQ(path_of(links.resolve("https://cdn.test/logo.png", LinkKind::CssAsset, {})), "/offline/logo--2.png");
    EXPECT_EQ(path_of(links.resolve("https://site.test/missing", LinkKind::Page, {})), "none");

    // Only variants with request headers: the only one, else nothing.
    const Links varied({resource(image, "offline/a.bin", "application/octet-stream", accept)});
    EXPECT_EQ(path_of(varied.resolve(image, LinkKind::Media, {})), "/offline/a.bin");
    // Differs from accept in the language alone, which is enough to make two variants of one URL.
    browser::RequestHeaders other = accept;
    other.accept_language = "ru";
    const Links two({resource(image, "offline/a.bin", "application/octet-stream", accept),
                     resource(image, "offline/b.bin", "application/octet-stream", other)});
    // With two candidates and nothing to tell them apart, an asset gets no file rather than an
    // arbitrary one.
    EXPECT_EQ(path_of(two.resolve(image, LinkKind::Media, {})), "none");
    // A page link is less strict and takes the first of the two.
    EXPECT_EQ(path_of(two.resolve(image, LinkKind::Page, {})), "/offline/a.bin");
}

// The feed is listed because it comes first, although it is not HTML. The image is neither first
// nor a page and is left out.
TEST(WriteIndex, ListsTheFirstResourceAndEveryPage) {
    tarnwick_test::TempDir dir("tarnwick-offline-");
    std::vector<Resource> resources{
        resource("https://site.test/feed?a=1&b=<2>", "offline/feed--x.xml", "application/xml"),
        resource("https://site.test/logo.png", "offline/logo.png", "image/png"),
        resource("https://site.test/docs/Кот", "offline/docs/Кот.html", "text/html; charset=utf-8"),
    };
    // The title is translated, so the exact comparison below needs a fixed language.
    i18n::with_language(i18n::Language::English, [&] {
        write_index(dir.path(), resources);
        return 0;
    });
    EXPECT_EQ(tarnwick_test::read_file(dir.path() / "offline" / "index.html"),
              "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
              "content=\"default-src 'none'; base-uri 'none'\"><title>Offline pages</title><h1>Offline pages</h1>"
              "<ul><li><a href=\"feed--x.xml\">https://site.test/feed?a=1&amp;b=&lt;2&gt;</a></li>"
              "<li><a href=\"docs/%D0%9A%D0%BE%D1%82.html\">https://site.test/docs/Кот</a></li></ul>");
    // Outside with_language the title is Russian again. The call also replaces the list written
    // above.
    write_index(dir.path(), {resources[1]});
    EXPECT_NE(tarnwick_test::read_file(dir.path() / "offline" / "index.html").find("<title>Страницы офлайн-копии"),
              std::string::npos);
}

}  // namespace
}  // namespace wick_core::web::offline
