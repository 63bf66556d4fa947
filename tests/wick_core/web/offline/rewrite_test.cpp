/*
 * Checks how captured pages and style sheets are read for references and rewritten so that what
 * they name is a local file, an absolute link or nothing. The first tests compare exact text
 * against one small site. The middle ones compare two routes to the same answer: a filled draft
 * with a direct rewrite, and the serialiser with parse5. The last ones write rewritten pages to a
 * temporary folder and open them in headless Chromium, since a browser's own parser decides which
 * markup is live. Those need python3 and Chromium, and the parse5 test needs node.
 */
#include "wick_core/web/offline/rewrite.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/support.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/json.hpp"
#include "wick_core/web/decode.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/document/html.hpp"

namespace wick_core::web {
namespace {

using offline::LinkKind;
namespace fs = std::filesystem;

url::Url parse_url(std::string_view text) { return url::Url::parse_or_throw(text); }

// Copies the URL before moving it, so url and final_url are equal. No request headers are set, so
// these captures count as plain variants.
Resource resource(std::string url, std::string path, std::string type) {
    Resource r;
    r.url = url;
    r.final_url = std::move(url);
    r.offline_path = std::move(path);
    r.content_type = std::move(type);
    return r;
}

// A small captured site: two pages, a style sheet, its import, images, a font.
struct Site {
    std::vector<Resource> resources{
        resource("https://site.test/", "offline/index.html", "text/html"),
        resource("https://site.test/docs/page?id=1", "offline/docs/page--aaaaaaaaaaaa.html", "text/html"),
        resource("https://site.test/css/main.css", "offline/css/main.css", "text/css"),
        resource("https://site.test/css/print.css", "offline/css/print.css", "text/css"),
        resource("https://site.test/img/logo.png", "offline/img/logo.png", "image/png"),
        resource("https://site.test/img/big.png", "offline/img/big.png", "image/png"),
        resource("https://site.test/fonts/f.woff2", "offline/fonts/f.woff2", "font/woff2"),
        resource("https://site.test/img/%D0%9A%D0%BE%D1%82.png", "offline/img/Кот.png", "image/png"),
    };
    // Declared after resources because members are initialised in the order of declaration, and
    // the links are built from that list.
    offline::Links links{resources};
    // The address that references on the page resolve against. It must describe the same page as
    // the local address below: a reference is resolved with this one, then written relative to the
    // other.
    url::Url base = parse_url("https://site.test/docs/page?id=1");
    url::Url page = offline::local_url("offline/docs/page--aaaaaaaaaaaa.html");
};

// Covers quoted and bare forms, names in any letter case and spaces inside the brackets. A double
// quote within single quotes belongs to the address. Data URLs are reported like others, so
// dropping them is left to the caller. The sheet ends with two empty references, but the list
// holds a single empty entry.
TEST(CssReferences, UrlAndImportForms) {
    const std::string css =
        "@import 'print.css' print;\n@IMPORT url( \"a b.css\" );\nbody{background:URL( img/x.png )}\n"
        "i{src:url('q\"uote.woff'),url(data:font/woff;base64,AA)}\n@import \"\";b{x:url()}";
    const std::vector<std::string> want{"print.css", "a b.css", "img/x.png", "q\"uote.woff",
                                        "data:font/woff;base64,AA", ""};
    EXPECT_EQ(css_references(css), want);
}

// The items are the addresses as written, not resolved. Their base is returned beside them.
TEST(References, PagesListLinksAndAssetsInDocumentOrder) {
    const std::string page = R"html(<html><head><base href="/root/"><link rel="Stylesheet" href="caps.css">
<link rel="preload stylesheet" href="a.css"><link rel="alternate" href="feed.xml">
<style>@import "s.css"; p{background:url(bg.png)}</style></head>
<body><a href="next.html">n</a><img src="i.png" srcset="i1.png 1x, , i2.png 2x"><img srcset="data:x 1x, j.png 2x">
<video poster="p.jpg" src="v.mp4"></video><div style="background:url('d.png')" src="ignored-not-selected"></div>
<span src="no.png"></span><script src="app.js"></script></body></html>)html";
    const auto found = references(page, parse_url("https://site.test/x/y.html"), "text/html; charset=utf-8");
    // The base element is itself relative: "/root/" is resolved against the document's address.
    EXPECT_EQ(found.base.href(), "https://site.test/root/");
    // The flag is true for the link to another page and false for assets. Order follows the
    // elements, but inside one element the code's own order holds: the video's src comes before
    // its poster, although the markup has them the other way round. The span's src is not listed.
    const std::vector<std::pair<std::string, bool>> want{
        {"a.css", false},        {"s.css", false},  {"bg.png", false}, {"next.html", true},
        {"i.png", false},        {"i1.png", false}, {"i2.png", false}, {"v.mp4", false},
        {"p.jpg", false},        {"ignored-not-selected", false},      {"d.png", false},
        {"app.js", false},
    };
    EXPECT_EQ(found.items, want);
    // The content type decides whether the text is parsed at all.
    EXPECT_TRUE(references("x", parse_url("https://site.test/"), "image/png").items.empty());
    // The base alone: the same answer, with or without a base element.
    const url::Url document = parse_url("https://site.test/x/y.html");
    EXPECT_EQ(base_url(page, document, "text/html").href(), found.base.href());
    // The first base element counts, also in the body and in capitals; the second is ignored.
    EXPECT_EQ(base_url("<p><a href=/>x</a><BASE href='/two/'><base href='/three/'>", document, "text/html").href(),
              "https://site.test/two/");
    // A tag whose name merely starts with "base" must not be taken for one.
    EXPECT_EQ(base_url("<p>no base here, <basement>", document, "text/html").href(), document.href());
    // A style sheet has no base element, so its own address stands whatever the text contains.
    EXPECT_EQ(base_url("<base href='/x/'>", document, "text/css").href(), document.href());
    EXPECT_EQ(references("a{b:url(c)}", parse_url("https://site.test/s.css"), "text/css").items,
              (std::vector<std::pair<std::string, bool>>{{"c", false}}));
}

// A captured target becomes a relative path with its fragment. A page that was not captured
// becomes an absolute link, while an asset that was not captured gives no value, so that nothing
// is fetched. A page link with a scheme that cannot be followed offline becomes "#".
TEST(Localized, ReferencesBecomeLocalFilesAbsoluteLinksOrNothing) {
    Site site;
    // An empty optional means that there is no reference to write, which is not the same as an
    // empty reference.
    struct Case {
        std::string_view reference;
        LinkKind kind;
        std::optional<std::string> want;
    };
    // "?id=1#top" resolves to the page itself, so just "#top" is left and the browser stays on the
    // open file. Without a fragment the file name is written. In "/missing?utm_source=x&a=1#f" the
    // tracking parameter goes, while "a=1" and the fragment stay.
    const Case cases[] = {
        {"/", LinkKind::Page, "../index.html"},
        {"../img/logo.png", LinkKind::Image, "../img/logo.png"},
        {"/img/logo.png#frag", LinkKind::Image, "../img/logo.png#frag"},
        {"/img/Кот.png", LinkKind::Image, "../img/%D0%9A%D0%BE%D1%82.png"},
        {"?id=1", LinkKind::Page, "page--aaaaaaaaaaaa.html"},
        {"?id=1#top", LinkKind::Page, "#top"},
        {"#only", LinkKind::Page, "#only"},
        {"  #spaced", LinkKind::Page, "  #spaced"},
        {"data:image/png;base64,AA", LinkKind::Image, "data:image/png;base64,AA"},
        {"/missing?utm_source=x&a=1#f", LinkKind::Page, "https://site.test/missing?a=1#f"},
        {"/missing.png", LinkKind::Image, std::nullopt},
        {"mailto:someone@site.test", LinkKind::Page, "#"},
        {"javascript:alert(1)", LinkKind::Page, "#"},
        {"javascript:alert(1)", LinkKind::Image, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localized(site.base, site.page, c.reference, {}, site.links, c.kind), c.want) << c.reference;
}

// Only the references change: media lists, format() and the spacing between rules come through as
// they were. Addresses are written in double quotes, and the url() form of an import turns into
// the plain string form.
TEST(RewriteCss, EveryMatchNamesALocalFileOrNothing) {
    Site site;
    const url::Url css_base = parse_url("https://site.test/css/main.css");
    const url::Url css_page = offline::local_url("offline/css/main.css");
    // The missing "gone.png" becomes "data:,", an empty data URL, so the declaration stays valid
    // and the browser has nothing to fetch.
    EXPECT_EQ(rewrite_css("@import 'print.css' screen, print;\nb{background:url( ../img/logo.png )}"
                          "i{src:url(\"/fonts/f.woff2\") format('woff2')}u{background:url(gone.png)}"
                          "@import url(print.css);",
                          css_base, css_page, site.links, {}),
              "@import \"print.css\" screen, print;\nb{background:url(\"../img/logo.png\")}"
              "i{src:url(\"../fonts/f.woff2\") format('woff2')}u{background:url(\"data:,\")}"
              "@import \"print.css\";");
    // A sheet without references must come back unchanged, spacing included.
    const std::string plain = "a { color: red }";
    EXPECT_EQ(rewrite_css(plain, css_base, css_page, site.links, {}), plain);
}

// Compares the whole page, so anything lost, added or reordered shows up. Scripts, frames,
// objects, embeds, the refresh and the base element go entirely. Other elements stay and lose the
// attributes that would reach the network, such as ping, action and formaction.
TEST(RewriteHtml, OfflinePageLosesCodeAndNetworkAndNamesLocalFiles) {
    Site site;
    const std::string page = R"html(<!DOCTYPE html><html><head><meta charset="windows-1251">
<meta http-equiv="refresh" content="0;url=https://evil.test/"><base href="https://evil.test/"><title>T</title>
<style>p > a { background: url("/img/logo.png") } i{x:"</styles"}</style>
<link rel="STYLESHEET" href="/css/main.css"><link rel="icon" href="/img/logo.png"><link rel="manifest" href="/m.json">
</head><body background="/img/big.png"><a href="/" ping="https://track.test/">home</a>
<a href="/nowhere?utm_medium=x#s">away</a><a href="javascript:void(0)">js</a>
<img src="/img/gone.png" alt="gone"><img src="/img/logo.png" srcset="/img/gone.png 1x, /img/big.png 2x">
<img srcset="data:image/png;base64,AA 1x"><picture><source srcset="/img/gone.png"></picture>
<form action="https://evil.test/post"><input name="q"><button formaction="/x">go</button></form>
<script>alert(1)</script><iframe src="https://evil.test/"></iframe><object data="x"></object><embed src="x">
<svg><script>alert(2)</script><image xlink:href="/img/logo.png"></image></svg>
<p style="background:url(/img/big.png)">&amp; &lt; &nbsp;</p></body></html>)html";
    // The caller supplies the base, so the base element in the page has no say: "/img/logo.png"
    // still resolves to the captured site.
    const std::string out = rewrite_html(page, site.base, site.page, site.links, {});
    // The "<" inside the style text is written as the CSS escape "\3c ", which means the same to
    // CSS but cannot begin an end tag. Of the two srcset candidates only the captured one is left,
    // with its "2x". Where scripts and frames were removed, the line break around them remains.
    // Double quotes added inside a style attribute appear as references, or they would end the
    // attribute.
    const std::string want = std::string("<!DOCTYPE html><html><head>") + std::string(OFFLINE_HEAD) + R"html(
<title>T</title>
<style>p > a { background: url("../img/logo.png") } i{x:"\3c /styles"}</style>
<link rel="STYLESHEET" href="../css/main.css"><link rel="icon" href="../img/logo.png"><link rel="manifest">
</head><body background="../img/big.png"><a href="../index.html">home</a>
<a href="https://site.test/nowhere#s">away</a><a href="#">js</a>
<img alt="gone"><img src="../img/logo.png" srcset="../img/big.png 2x">
<img><picture><source></picture>
<form><input name="q"><button>go</button></form>

<svg><image xlink:href="../img/logo.png"></image></svg>
<p style="background:url(&quot;../img/big.png&quot;)">&amp; &lt; &nbsp;</p></body></html>)html";
    EXPECT_EQ(out, want);
}

// Adding a doctype would switch the browser from quirks to standards mode and change the layout.
// The html, head and body elements that the parser supplies are written out.
TEST(RewriteHtml, QuirksPagesKeepNoDoctype) {
    Site site;
    EXPECT_EQ(rewrite_html("<p>x", site.base, site.page, site.links, {}),
              "<html><head>" + std::string(OFFLINE_HEAD) + "</head><body><p>x</p></body></html>");
}

// Unclosed div elements nest one inside the other, so this input is 300000 levels deep.
TEST(DeepNesting, BoundedInsteadOfQuadratic) {
    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += "<div>";
    Site site;
    // Rewriting reports an error instead of writing a truncated page.
    EXPECT_EQ(tarnwick_test::error_in_english([&] { rewrite_html(deep, site.base, site.page, site.links, {}); }),
              "The page is nested too deeply for the offline copy");
    // Reading references answers with an empty list for the same input, so a page like this does
    // not stop its caller.
    EXPECT_TRUE(references(deep, site.base, "text/html").items.empty());
    // Decoding still honours the charset declared ahead of the deep part: byte CF is "П" in
    // windows-1251.
    EXPECT_TRUE(decode("<meta charset=windows-1251>\xCF" + deep, "text/html").starts_with("<meta charset=windows-1251>П"));
    // Many siblings and self-closing elements are cheap however many there are.
    std::string wide;
    // Each li closes the one before it, so the depth stays small while the text grows. The limit
    // must look at depth and not at the number of tags.
    for (int i = 0; i < 200000; ++i) wide += "<p>x<br><li>y<img src=a>";
    // An affordable prefix as long as the text means that nothing would be cut off.
    EXPECT_EQ(html::affordable_prefix(wide), wide.size());
}

// A page read once during the crawl gives the references and, filled in
// once the copy's files are known, the very rewriting that a parse at that
// time would give, for every output the page is written to. Pages holding
// the drafts' own marker bytes or a "noscript" get no draft.
TEST(PageDraft, FilledDraftIsTheRewrittenPage) {
    Site site;
    // Attributes without quotes and character references make sure that the draft reproduces the
    // serialised form and not the source text.
    std::string large = "<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>Reference &amp; options</title>"
                        "<link rel=stylesheet href=\"/css/main.css\"></head><body><nav><ul>\n";
    for (int n = 0; n < 600; ++n) {
        // Tested first because numbers such as 49 and 99 also satisfy the next condition. Of the
        // 600 items 12 link outside the site, 48 link to a fragment, and the other 540 alternate
        // between the two captured pages.
        if (n % 50 == 49)
            large += "<li><a href=\"https://elsewhere.test/ref/" + std::to_string(n) + "\">External</a></li>\n";
        else if (n % 10 == 9)
            large += "<li><a href=\"#section-" + std::to_string(n) + "\">Section &mdash; here</a></li>\n";
        else
            large += "<li><a href=\"" + std::string(n % 2 ? "/docs/page?id=1" : "/") + "\">Module " +
                     std::to_string(n) + "</a></li>\n";
        if (n % 40 == 0)
            large += "<section><p>Text &lt;kept&gt; with <code>code</code> and <img src=/img/logo.png alt=\"a\">"
                     "</p><pre><code>x &amp; y</code></pre></section>\n";
    }
    large += "</ul></nav></body></html>\n";
    // Beside the large page, these inputs cover rewriting of each kind of attribute, quirks mode,
    // markup that the parser moves or supplies itself, style text in foreign content and misnested
    // formatting. In each of them a draft could differ from a fresh parse.
    const std::vector<std::string> pages{
        large,
        R"html(<!DOCTYPE html><html><head><meta charset="windows-1251"><base href="/docs/">
<meta http-equiv="refresh" content="0;url=https://evil.test/"><title>T</title>
<style>p > a { background: url("/img/logo.png") } i{x:"</styles"} @import "../css/print.css";</style>
<link rel="STYLESHEET" href="../css/main.css"><link rel="icon" href="/img/logo.png"><link rel="manifest" href="/m.json">
<link rel="preload" as="image" href="/img/big.png" imagesrcset="/img/big.png 2x, /img/gone.png 3x">
</head><body background="/img/big.png"><a href="/" ping="https://track.test/">home</a>
<a href="page?id=1#part">same page</a><a href="/nowhere?utm_medium=x#s">away</a><a href="javascript:void(0)">js</a>
<img src="/img/gone.png" alt="gone"><img src="/img/logo.png" srcset="/img/gone.png 1x, /img/big.png 2x">
<img srcset="data:image/png;base64,AA 1x"><picture><source srcset="/img/gone.png"></picture>
<form action="https://evil.test/post"><input name="q"><button formaction="/x">go</button></form>
<script>alert(1)</script><iframe src="https://evil.test/"></iframe><object data="x"></object><embed src="x">
<svg><script>alert(2)</script><image xlink:href="/img/logo.png"></image><style>a{b:url(/img/big.png)}</style></svg>
<p style="background:url(/img/big.png); content: '&quot;<b>'" title='a"b&amp;c&nbsp;d<e>'>&amp; &lt; &nbsp;</p>
<video poster="/img/logo.png" src="/v.mp4"><track src="/t.vtt"></video><area href="/img/%D0%9A%D0%BE%D1%82.png">
<!-- a <comment> --><xmp><b>x</b></xmp><textarea></textarea></textarea></body></html>)html",
        "<p>quirks <a href=/>home</a><style>b{background:url(/img/logo.png)}</style>",
        "<table><tr><td><a href=/docs/page?id=1>x</a><td>2</table><select><option>1</select>"
        "<template><img src=/img/big.png></template>",
        "<svg></p><style><a id=\"</style><meta http-equiv='refresh' content='0;url=https://evil.test/x'>\"></a>"
        "</style></svg>",
        "<form><math><mtext></form><form><mglyph><style></math><img title=\"</style><a href=/>\">",
        "<a href=/><p>misnested</a>after<b style=\"background:url(/img/big.png)\"><div>x</b>y</div>",
    };
    // The page's own address in Site, so "page?id=1#part" in the second input points back to the
    // page itself.
    const url::Url document = parse_url("https://site.test/docs/page?id=1");
    // No captured resource has this address. Filling and rewriting must also agree when a recorded
    // request leads to no file.
    const PageRequests requests{browser::BrowserRequest{parse_url("https://site.test/img/gone.png"), {}}};
    for (const std::string& page : pages) {
        const PageReading reading = read_page(page, document, "text/html");
        // A separate parse of the same text serves as the standard for what the single reading
        // found.
        const References once = references(page, document, "text/html");
        EXPECT_EQ(reading.references.base.href(), once.base.href()) << page;
        EXPECT_EQ(reading.references.items, once.items) << page;
        // ASSERT, because the draft is dereferenced below.
        ASSERT_TRUE(reading.draft) << page;
        // One draft has to serve both places. The logo is "../img/logo.png" from the docs folder
        // but "img/logo.png" from the index, so the draft cannot contain finished references.
        for (const auto* local : {"offline/docs/page--aaaaaaaaaaaa.html", "offline/index.html"})
            for (const PageRequests& asked : {PageRequests{}, requests})
                EXPECT_EQ(fill_page(*reading.draft, offline::local_url(local), site.links, asked),
                          rewrite_page(page, document, offline::local_url(local), site.links, asked))
                    << page << " as " << local;
    }
    // The marker bytes also arrive as "&#1;" and "&#x2;", which turn into the same bytes once
    // parsed, so looking at the source text alone would not find them. The odd capitals in
    // "NoScript" check that the letter case does not matter. Without a draft the references must
    // still be complete.
    for (const std::string& page :
         {std::string("<p>a\x01<a href=/>b</a>"), std::string("<p>\x02"), std::string("<p>&#1;<a href=/>b</a>"),
          std::string("<a href=/ title=\"&#x2;\">b</a>"), std::string("<NoScript><a href=/>x</a></noscript>")}) {
        const PageReading reading = read_page(page, document, "text/html");
        EXPECT_FALSE(reading.draft) << page;
        EXPECT_EQ(reading.references.items, references(page, document, "text/html").items) << page;
    }
    // The last argument turns the draft off even for a page that could have one. A style sheet
    // gets none either.
    EXPECT_FALSE(read_page(large, document, "text/html", false).draft);
    EXPECT_FALSE(read_page("a{b:url(/img/big.png)}", document, "text/css").draft);
}

// The serialiser against parse5: both parse and write the same documents.
// Attribute values have their angle brackets escaped as the current
// serialisation rule asks, which this parse5 predates: the oracle hides them
// from it and puts the references in afterwards.
TEST(Serializer, AgreesWithParse5) {
    // A missing tool fails the test rather than skipping it, so the comparison cannot silently
    // stop running. FAIL also returns from the test.
    if (tarnwick_test::run("NODE_PATH=/usr/share/nodejs node -e 'require(\"parse5\")'") != 0)
        FAIL() << "node with Debian's node-parse5 is required (scripts/setup installs it)";
    // The entries pick out rules that are easy to get wrong in a serialiser: text that is written
    // raw, the first line break in textarea and pre, template contents, the letter case and
    // prefixes of SVG and MathML names, elements without an end tag, and trees that the parser
    // repairs.
    const std::vector<std::string> corpus{
        "<!DOCTYPE html><title>a &amp; b</title><p class=\"x\" id=y>Hello<br>world",
        "<p>a&nbsp;b &lt;c&gt; \"q\" 'r'</p><p title='a\"b&amp;c&nbsp;d<e>'>t</p>",
        "<table><tr><td>1<td>2</table><ul><li>a<li>b</ul><select><option>1<option>2</select>",
        "<style>a > b { content: \"&amp;\" }</style><script>if (a < b && c) {}</script>",
        "<xmp><b></xmp><noembed><i></noembed>",
        "<textarea>\n\nline</textarea><pre>\n\nkept</pre>",
        "<template><tr><td>cell</td></tr></template><template><b>x</b></template>",
        "<svg viewBox=\"0 0 1 1\"><clipPath id=c></clipPath><foreignObject><p>in</p></foreignObject>"
        "<script>1<2</script><image xlink:href=\"a.png\" xml:lang=en xmlns:xlink=\"http://www.w3.org/1999/xlink\"/>"
        "<![CDATA[ a<b ]]></svg>",
        "<math><mi definitionURL=x>y</mi><annotation-xml encoding=\"text/html\"><b>h</b></annotation-xml></math>",
        "<!-- comment --><p>x<!-- inner -- comment -->y</p><div><!---->",
        "<img src=a alt><input type=checkbox checked><hr><wbr><area><embed><source><track><col>",
        "<my-Element Data-X=1 data-y=\"two words\">custom</my-Element><a href=\"?a=1&b=2\">q</a>",
        "<p>Кириллица и эмодзи 😀 &copy; &#x41;</p>",
        "<div><p>unclosed<div>nested</div></p></div><p><b>bold<i>both</b>italic</i></p>",
        "<body onload=\"x()\"><frameset><frame></frameset>",
        "<head><meta charset=utf-8><link rel=stylesheet href=a.css></head><body><noscript><p>n</p></noscript>",
    };
    tarnwick_test::TempDir dir("tarnwick-serializer-");
    json::Ordered inputs = json::Ordered::array();
    for (const auto& text : corpus) inputs.push_back(text);
    // The inputs travel in a JSON file because their quotes and angle brackets would not survive a
    // shell command line.
    tarnwick_test::write_file(dir.path() / "in.json", json::compact(inputs));
    // The brackets in attribute values are swapped for two private-use characters, which parse5
    // writes unchanged, and turned into references in the finished text. An input must not contain
    // those two characters itself. A template keeps its children under content, so the walk goes
    // there when it exists. Only the html element is compared, without the doctype.
    tarnwick_test::write_file(dir.path() / "oracle.js", R"(
const parse5 = require('parse5');
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const hide = (node) => {
  for (const attribute of node.attrs || [])
    attribute.value = attribute.value.replace(/</g, '\uE000').replace(/>/g, '\uE001');
  for (const child of (node.content || node).childNodes || []) hide(child);
};
console.log(JSON.stringify(inputs.map((text) => {
  const document = parse5.parse(text);
  const html = document.childNodes.find((node) => node.nodeName === 'html');
  hide(html);
  return parse5.serializeOuter(html).replace(/\uE000/g, '&lt;').replace(/\uE001/g, '&gt;');
})));
)");
    std::string output;
    // Everything below depends on this output, so a failed run stops the test and prints what the
    // program said.
    ASSERT_EQ(tarnwick_test::run("NODE_PATH=/usr/share/nodejs node " + (dir.path() / "oracle.js").string() + " " +
                                     (dir.path() / "in.json").string(),
                                 &output),
              0)
        << output;
    const json::Value expected = json::parse(output);
    // The answers are matched to the inputs by position, so the counts must agree before they are
    // indexed.
    ASSERT_EQ(expected.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        html::Document document(corpus[i]);
        EXPECT_EQ(html::serialize(*document.root()), expected[i].get<std::string>()) << corpus[i];
    }
}

// A captured site written out as its offline copy, then opened from disk in
// headless Chromium with every connection refused: the pages must load every
// image and style sheet from the copy, ask the network for nothing, run no
// script and render in standards mode.
TEST(OfflineCopy, OpensFromDiskInChromium) {
    // The length is given because the data contains zero bytes: a string built from the bare
    // literal would end at the first of them.
    const std::string png(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
        "\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c"
        "\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        73);
    // At 120 characters this passes the 64-byte cap, so the file on disk has a shorter name than
    // the link in the page.
    const std::string long_name(120, 'n');
    // Mixes what must load from the copy with what must not reach the network. Script is present
    // in three places, a script element, an onload attribute and inside SVG, and each would set
    // window.ran.
    const std::string page_body = R"html(<!DOCTYPE html><html><head><base href="https://site.test/">
<meta http-equiv="refresh" content="5;url=https://evil.test/"><link rel="stylesheet" href="/css/main.css">
<link rel="stylesheet" href="/css/sent.css"><link rel="stylesheet" href="/css/named.css">
<script>window.ran = true</script><style>h2 { background: url('/img/Фото большое.png') }</style></head>
<body onload="window.ran = true"><h1>Title</h1><h2>Sub</h2><h3>Third</h3>
<img src="/img/logo.png"><img src="/img/%D0%A4%D0%BE%D1%82%D0%BE%20%D0%B1%D0%BE%D0%BB%D1%8C%D1%88%D0%BE%D0%B5.png">
<img src="/CON/NUL.png" srcset="/img/missing.png 1x, /img/logo.png 2x"><img src="/img/)html" + long_name + R"html(.png">
<img src="https://cdn.evil.test/tracker.gif"><img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==" alt="inline">
<a href="/docs/%D0%A1%D1%82%D0%B0%D1%82%D1%8C%D1%8F?id=1#part">article</a><a href="https://other.test/">away</a>
<iframe src="https://evil.test/frame"></iframe><form action="https://evil.test/post"><input name="q"></form>
<svg><script>window.ran = true</script><image href="/img/logo.png" width="2" height="2"></image></svg>
<video poster="/img/logo.png" src="https://evil.test/v.mp4"></video></body></html>)html";
    // The body holds the bytes as served, which are not UTF-8 for two of the sheets.
    struct Item {
        std::string url, type, body;
    };
    // The order matters: the first item is the entry page, and items 1, 8 and 9 are looked up by
    // position further down.
    const std::vector<Item> site{
        {"https://site.test/", "text/html; charset=utf-8", page_body},
        {"https://site.test/docs/%D0%A1%D1%82%D0%B0%D1%82%D1%8C%D1%8F?id=1", "text/html",
         "<p>Статья <a href=\"/\">home</a><img src=\"../img/logo.png\"></p>"},
        {"https://site.test/css/main.css", "text/css",
         "@import 'print.css' screen;\nh1 { color: rgb(1, 2, 3); background: url(../img/logo.png) }\n"
         "body { background-image: url(\"https://evil.test/bg.png\") }"},
        {"https://site.test/css/print.css", "text/css", "h3 { color: rgb(4, 5, 6) }"},
        // "Привет" in windows-1251, named by the answer's header or only by the sheet.
        {"https://site.test/css/sent.css", "text/css; charset=windows-1251",
         "@charset \"windows-1251\";\nh1::before { content: \"\xCF\xF0\xE8\xE2\xE5\xF2\" }"},
        {"https://site.test/css/named.css", "text/css", "@charset \"windows-1251\";\nh2::after { content: \"\xCF\xF0\xE8\xE2\xE5\xF2\" }"},
        {"https://site.test/img/logo.png", "image/png", png},
        {"https://site.test/img/%D0%A4%D0%BE%D1%82%D0%BE%20%D0%B1%D0%BE%D0%BB%D1%8C%D1%88%D0%BE%D0%B5.png", "image/png",
         png},
        {"https://site.test/CON/NUL.png", "image/png", png},
        {"https://site.test/img/" + long_name + ".png", "image/png", png},
    };
    tarnwick_test::TempDir capture("tarnwick-offline-copy-");
    offline::Paths paths;
    std::vector<Resource> resources;
    // Each resource gets its path before any body is rewritten, because a page can link to one
    // that comes later in the list.
    for (std::size_t i = 0; i < site.size(); ++i) {
        const url::Url address = parse_url(site[i].url);
        Resource r = resource(site[i].url, "", site[i].type);
        // The first item is passed as the entry page, which lets it take the index.
        r.offline_path = paths.assign(address, address, extension(address, site[i].type, false), i == 0);
        resources.push_back(std::move(r));
    }
    // Both the folder and the file carry device names, and each is prefixed on its own.
    EXPECT_EQ(resources[8].offline_path, "offline/_CON/_NUL.png");
    EXPECT_EQ(resources[9].offline_path, "offline/img/" + std::string(64, 'n') + ".png");
    const offline::Links links(resources);
    for (std::size_t i = 0; i < site.size(); ++i) {
        const url::Url address = parse_url(site[i].url);
        const url::Url local = offline::local_url(resources[i].offline_path);
        std::string body = site[i].body;
        // Text is decoded before rewriting. Images skip this step, since decoding would change
        // their bytes.
        if (html_type(site[i].type) || css_type(site[i].type)) body = decode(body, site[i].type);
        if (html_type(site[i].type))
            body = rewrite_html(body, base_url(body, address, site[i].type), local, links, {});
        else if (css_type(site[i].type))
            body = rewrite_css(body, address, local, links, {});
        const fs::path file = capture.path() / resources[i].offline_path;
        // The paths contain folders that do not exist yet, and opening a file does not create
        // them.
        fs::create_directories(file.parent_path());
        tarnwick_test::write_file(file, body);
    }

    // The expression goes into the shell command inside double quotes, so it uses single quotes
    // throughout. An image counts as loaded only with a width above zero, because complete is also
    // true after a failed load.
    const std::string expression =
        "JSON.stringify({mode: document.compatMode, ran: window.ran === true, scripts: document.scripts.length,"
        " frames: document.querySelectorAll('iframe,base,meta[http-equiv=refresh]').length,"
        " images: [...document.images].filter((i) => i.hasAttribute('src')).map((i) => i.complete && i.naturalWidth > 0),"
        " h1: getComputedStyle(document.querySelector('h1')).color,"
        " h3: getComputedStyle(document.querySelector('h3')).color,"
        " sent: getComputedStyle(document.querySelector('h1'), '::before').content,"
        " named: getComputedStyle(document.querySelector('h2'), '::after').content,"
        " article: document.querySelector('a').getAttribute('href')})";
    // Whatever the program prints before the first brace is skipped. If there is no brace at all,
    // substr throws and the test fails there.
    auto open = [&](const std::string& path) {
        std::string output;
        const std::string command = std::string("python3 ") + TARNWICK_SUPPORT_PROGRAMS + "/chromium_page.py '" +
                                    (capture.path() / path).string() + "' \"" + expression + "\"";
        EXPECT_EQ(tarnwick_test::run(command, &output), 0) << output;
        return json::parse(output.substr(output.find('{')));
    };
    const json::Value start = open(resources[0].offline_path);
    // The expression returned its result as a JSON string inside the JSON answer, hence the second
    // parse.
    const json::Value page = json::parse(start["value"].get<std::string>());
    // The browser's name for standards mode; a lost doctype would give "BackCompat" instead.
    EXPECT_EQ(page["mode"], "CSS1Compat");
    EXPECT_EQ(page["ran"], false);
    EXPECT_EQ(page["scripts"], 0);
    EXPECT_EQ(page["frames"], 0);
    // Five of the six img elements still have a src: four captured images and the inline one. The
    // SVG image is not part of document.images.
    EXPECT_EQ(page["images"].size(), 5u);  // the tracker lost its src
    for (const auto& loaded : page["images"]) EXPECT_EQ(loaded, true) << start.dump();
    EXPECT_EQ(page["h1"], "rgb(1, 2, 3)");
    // This colour comes from the imported sheet, so it shows that the rewritten import was
    // followed.
    EXPECT_EQ(page["h3"], "rgb(4, 5, 6)");
    // One sheet's encoding is known from its header, the other's only from its own charset rule.
    // Both must come out as readable text.
    EXPECT_EQ(page["sent"], "\"Привет\"");
    EXPECT_EQ(page["named"], "\"Привет\"");
    // The hash part is taken from the assigned path rather than computed again, so the check
    // covers the link and not the naming. The fragment must follow the file name.
    EXPECT_EQ(page["article"], "docs/%D0%A1%D1%82%D0%B0%D1%82%D1%8C%D1%8F--" +
                                   resources[1].offline_path.substr(resources[1].offline_path.find("--") + 2) +
                                   "#part");
    // A request that was blocked would still be listed here, so the check covers attempts as well
    // as successes.
    for (const auto& requested : start["requests"]) {
        const std::string text = requested.get<std::string>();
        EXPECT_TRUE(text.starts_with("file://") || text.starts_with("data:")) << text;
    }
    EXPECT_TRUE(start["failed"].empty()) << start.dump();
    // Following links is not part of opening the start page, so the article is opened by itself.
    // Its image is found from within the docs folder.
    const json::Value article = open(resources[1].offline_path);
    EXPECT_TRUE(article["failed"].empty()) << article.dump();
}

// Opens the page, or every file of a folder side by side, from disk
// in Chromium, scripting on or off, and expects each to have asked for
// nothing but files of the disk and to be on its own file after a moment;
// answers per page name how many "meta" elements with "http-equiv" it has.
std::map<std::string, json::Value> stay_on_their_files(const fs::path& path, bool scripting) {
    // The address is reported because a refresh that fired would have changed it. The element with
    // the id "kept" shows whether the page's ordinary content survived.
    const std::string expression =
        "JSON.stringify({href: location.href, refresh: document.querySelectorAll('meta[http-equiv]').length,"
        " kept: !!document.getElementById('kept')})";
    std::string output;
    // The pause of 1.5 gives a refresh with a delay of zero time to act before the page is
    // questioned.
    EXPECT_EQ(tarnwick_test::run(std::string("python3 ") + TARNWICK_SUPPORT_PROGRAMS + "/chromium_page.py '" +
                                     path.string() + "' \"" + expression + "\" 1.5 " + (scripting ? "on" : "off"),
                                 &output),
              0)
        << output;
    json::Value opened = json::parse(output.substr(output.find('{')));
    // A single file is answered by one bare object. Putting it under its file name gives it the
    // shape of a folder's answer, so one loop handles both.
    if (!fs::is_directory(path)) opened = json::Value{{path.filename().string(), opened}};
    std::map<std::string, json::Value> out;
    for (const auto& [name, page] : opened.items()) {
        for (const auto& requested : page["requests"]) {
            const std::string text = requested.get<std::string>();
            EXPECT_TRUE(text.starts_with("file://") || text.starts_with("data:")) << name << ": " << text;
        }
        const json::Value shown = json::parse(page["value"].get<std::string>());
        const fs::path file = fs::is_directory(path) ? path / name : path;
        // The path is compared without escaping, so the file names must not contain characters
        // that a URL would escape.
        EXPECT_EQ(shown["href"], "file://" + file.string()) << name;
        out.emplace(name, shown);
    }
    return out;
}

// Text that a browser reads as raw inside an element must not end that
// element early in the copy: a page whose "noscript", comments, attributes
// or style sheets hide markup, rewritten and opened from disk in Chromium
// with scripting on and off, asks for nothing and stays on its file. Each
// hidden refresh names its own case.
TEST(OfflineCopy, RawTextHidesNoLiveMarkupFromChromium) {
    // Uses single quotes alone, so that the tag can also stand inside a double-quoted title
    // attribute.
    auto refresh = [](const std::string& name) {
        return "<meta http-equiv=refresh content='0;url=https://evil.test/" + name + "'>";
    };
    // As references the brackets are text to the parser. Written back as real brackets inside a
    // raw-text element, they would be markup again.
    auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    // Most pieces pair an end tag with a refresh inside the element that it would close. The
    // plaintext element comes last because no end tag closes it, and all that follows it is text.
    const std::string page =
        "<!DOCTYPE html><html><head><noscript>" + escaped("</noscript>" + refresh("head-noscript")) +
        "</noscript><title>" + escaped("</title>" + refresh("title")) + "</title></head><body><p id=kept>kept</p>" +
        "<noscript>" + escaped("</noscript>" + refresh("noscript-text")) + "</noscript>" +
        "<noscript>" + escaped(refresh("noscript-references")) + "</noscript>" +
        "<noscript><!-- </noscript>" + refresh("noscript-comment") + " --></noscript>" +
        "<noscript><p title=\"</noscript>" + refresh("noscript-attribute") + "\">x</p></noscript>" +
        "<noscript><style></noscript>" + refresh("noscript-style") + "</style></noscript>" +
        "<noscript><noscript></noscript>" + refresh("noscript-nested") + "</noscript>" +
        "<noscript><p>shown without scripts</p></noscript>" +
        "<xmp>" + escaped("</xmp>" + refresh("xmp")) + "</xmp>" +
        "<noembed>" + escaped("</noembed>" + refresh("noembed")) + "</noembed>" +
        "<noframes>" + escaped("</noframes>" + refresh("noframes")) + "</noframes>" +
        "<iframe>" + escaped("</iframe>" + refresh("iframe")) + "</iframe>" +
        "<textarea>" + escaped("</textarea>" + refresh("textarea")) + "</textarea>" +
        "<plaintext></plaintext>" + refresh("plaintext");
    Site site;
    const std::string out = rewrite_html(page, site.base, site.page, site.links, {});
    // Without this, a rewrite that dropped noscript content altogether would pass too.
    EXPECT_NE(out.find("<noscript><p>shown without scripts</p></noscript>"), std::string::npos) << out;
    tarnwick_test::TempDir dir("tarnwick-raw-text-");
    const fs::path file = dir.path() / "page.html";
    tarnwick_test::write_file(file, out);
    // With scripting off the browser reads "noscript" content as markup.
    for (const bool scripting : {true, false}) {
        const json::Value shown = stay_on_their_files(file, scripting).at("page.html");
        // The query counts meta elements with http-equiv, and the copy's own head contributes one.
        // A second would be a refresh that became live.
        EXPECT_EQ(shown["refresh"], 1) << "only the copy's own policy";
        EXPECT_EQ(shown["kept"], true);
    }
}

// Markup that gumbo and a current browser build into different trees, so
// that text the rewrite saw inside an attribute, a comment or a raw-text
// element would be a tag to the browser. Each page, rewritten and opened
// from disk in Chromium with scripting on and off, asks for nothing and
// stays on its file.
TEST(OfflineCopy, MarkupTheParsersDisagreeOnStaysInert) {
    auto refresh = [](const std::string& name) {
        return "<meta http-equiv='refresh' content='0;url=https://evil.test/" + name + "'>";
    };
    // In the first case a browser that leaves the SVG at the stray end tag reads the style as raw
    // text, which ends at the end tag inside the id, so the refresh after it would be live. A
    // parser that stays in the SVG sees one long attribute value. The names become file names and
    // appear in the refresh address, so a failure points to its case.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"svg-style-attribute",
         "<svg></p><style><a id=\"</style>" + refresh("svg-style-attribute") + "\"></a></style></svg>"},
        {"mglyph-style-attribute", "<form><math><mtext></form><form><mglyph><style></math><img title=\"</style>" +
                                       refresh("mglyph-style-attribute") + "\">"},
        {"table-mglyph", "<math><mtext><table><mglyph><style><img title=\"</style>" + refresh("table-mglyph") + "\">"},
        {"math-style-attribute", "<math><style><img title=\"</style>" + refresh("math-style-attribute") + "\"></math>"},
        {"svg-style-comment", "<svg></p><style><!--</style>" + refresh("svg-style-comment") + "--></style></svg>"},
        {"svg-title-attribute", "<svg></p><title><a title=\"</title>" + refresh("svg-title-attribute") + "\"></title>"},
        {"svg-noembed", "<svg></p><noembed><a title=\"</noembed>" + refresh("svg-noembed") + "\"></noembed></svg>"},
        {"foster-parented", "<table><svg><style><a title=\"</style>" + refresh("foster-parented") + "\"></a></style>"},
        {"html-style-in-math", "<math><mtext><style><a title=\"</style>" + refresh("html-style-in-math") + "\">"},
        {"svg-cdata", "<svg><![CDATA[</svg>" + refresh("svg-cdata") + "]]></svg>"},
        {"comment-in-svg-xmp", "<svg></p><xmp><!--</xmp>" + refresh("comment-in-svg-xmp") + "--></xmp></svg>"},
        {"plaintext-in-svg", "<svg></p><plaintext><a title=\"" + refresh("plaintext-in-svg") + "\">"},
    };
    // Every element whose text some parser reads raw, in every place where
    // the parsers may disagree on whether it is HTML or foreign content,
    // holding markup as text, as character references (also a lone tag),
    // in an attribute and in a comment: whichever of these the rewrite
    // writes back without its references, some page here comes alive. (In
    // an attribute either escaped bracket is enough: a "<" alone cannot end
    // a raw-text element nor a ">" alone open a tag there.)
    const std::vector<std::pair<std::string, std::string>> positions{
        {"svg", "<svg>"},
        {"math", "<math>"},
        {"foreign-object", "<svg><foreignObject>"},
        {"annotation-xml", "<math><annotation-xml encoding=\"text/html\">"},
        {"mglyph", "<math><mtext><mglyph>"},
        {"malignmark", "<math><mtext><malignmark>"},
        {"misnested-form", "<form><math><mtext></form><form><mglyph>"},
    };
    // The fixed cases form the first batch, and each of the seven positions adds one of 45 pages:
    // nine elements in five forms.
    std::vector<std::vector<std::pair<std::string, std::string>>> batches{cases};
    for (const auto& [position, prefix] : positions) {
        // The reference stays valid because the next batch is added only in the next round of the
        // loop.
        auto& batch = batches.emplace_back();
        for (const std::string element :
             {"style", "xmp", "iframe", "noembed", "noframes", "noscript", "title", "textarea", "plaintext"}) {
            const std::string name = position + "-" + element;
            // Closes the element and any foreign content around it before the refresh, so that the
            // tag would land in plain HTML wherever the browser thinks it is.
            const std::string live = "</" + element + "></math></svg>" + refresh(name);
            std::string referenced;
            for (char c : live) referenced += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            const std::string open = prefix + "<" + element + ">";
            const std::string close = "</" + element + ">";
            // This form leaves out the element's own end tag, so it tests parsers that never
            // treated the content as raw text.
            batch.emplace_back(name + "-text", open + "</math></svg>" + refresh(name + "-text") + close);
            batch.emplace_back(name + "-references", open + referenced + close);
            std::string bare;  // a tag that the markup after it would close
            for (char c : refresh(name + "-bare")) bare += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            batch.emplace_back(name + "-bare", open + bare + close);
            batch.emplace_back(name + "-attribute", open + "<a title=\"" + live + "\"></a>" + close);
            batch.emplace_back(name + "-comment", open + "<!--" + live + "-->" + close);
        }
    }
    Site site;
    for (const auto& batch : batches) {
        // Each batch has its own folder, since the whole folder is opened in one browser run.
        tarnwick_test::TempDir dir("tarnwick-disagree-");
        // Keeps the rewritten text under its file name, so that a failure can print the page
        // concerned.
        std::map<std::string, std::string> written;
        for (const auto& [name, markup] : batch) {
            // The marker paragraph stands before the tested markup, where an element left open
            // cannot swallow it.
            const std::string out = rewrite_html("<!DOCTYPE html><html><head></head><body><p id=kept>kept</p>" + markup,
                                                 site.base, site.page, site.links, {});
            tarnwick_test::write_file(dir.path() / (name + ".html"), out);
            written.emplace(name + ".html", out);
        }
        for (const bool scripting : {true, false}) {
            const auto shown = stay_on_their_files(dir.path(), scripting);
            // A page missing from the answer would simply not be checked by the loop below, so the
            // count must match first.
            ASSERT_EQ(shown.size(), batch.size());
            for (const auto& [name, page] : shown)
                EXPECT_EQ(page["refresh"], 1) << name << (scripting ? " with" : " without") << " scripting: "
                                              << written.at(name);
        }
    }
}

}  // namespace
}  // namespace wick_core::web
