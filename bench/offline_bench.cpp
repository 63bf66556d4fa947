// Offline copy speed: a generated, already mirrored site of 2,000 pages
// (about 50 KiB of HTML each, with style sheets, images, a script and a
// font) turned into its offline copy: paths assigned, the link table built,
// every page and style sheet rewritten, every other body copied.
//
// The peer is Debian's parse5 parsing and serialising the same pages, with
// the other files copied, in the same run. wget's link conversion cannot be
// the peer: it only converts files it downloaded in the same run (with
// --no-clobber it drops --convert-links), so it needs a server, and this
// benchmark sends no traffic at all. parse5 does the part of our pass that
// costs the most (a standard HTML parse and serialisation) without the
// rewriting, so the comparison is conservative for us.
//
// Our pass runs in a child process whose peak resident memory is reported,
// once for the whole site and once for a tenth of it: it holds one body at
// a time, so the peak follows the largest page, not the site.
// A second profile, "large", has pages of 20 to 140 KiB with 200 to 1,000
// links each, as real documentation has, over the same other files.
// TARNWICK_BENCH_PAGES (default 2000), TARNWICK_BENCH_PAGE_KIB (default 50)
// and TARNWICK_BENCH_LARGE_PAGES (default 300) shrink the sites for quick
// runs.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/support.hpp"
#include "wick_core/json.hpp"
#include "wick_core/url.hpp"
#include "wick_core/web/media.hpp"
#include "wick_core/web/offline/paths.hpp"
#include "wick_core/web/report.hpp"
#include "wick_core/web/offline/rewrite.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

namespace {

constexpr int kSections = 40;
constexpr int kImages = 200;
constexpr int kThemes = 10;

// One mirrored file: its URL, content type and path below the mirror.
struct Item {
    std::string url;
    std::string type;
    std::string path;
};

std::string page_path(int i) { return i == 0 ? "index.html" : fmt::format("pages/s{:02}/page-{:04}.html", i % kSections, i); }

// A page of roughly `bytes` bytes: a head with style sheets, a script and an
// inline style, then sections with every kind of reference a real page has
// (root-relative, relative, absolute, external, fragments, srcset, inline
// styles, forms, frames), entities and Cyrillic text.
std::string page_html(int i, int pages, std::size_t bytes) {
    auto other = [&](int step) { return (i + step) % pages; };
    std::string html = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Page {0} &amp; friends</title>\n"
        "<link rel=\"stylesheet\" href=\"/css/theme-{1}.css\"><link rel=\"stylesheet\" href=\"https://site.test/css/site.css\">\n"
        "<link rel=\"icon\" href=\"/img/pic-0.png\"><script src=\"/js/app.js\"></script>\n"
        "<style>.hero {{ background: url(/img/pic-{2}.png) no-repeat }} a > b {{ color: #333 }}</style></head>\n"
        "<body class=\"page\"><header><nav><a href=\"/\">Home</a>",
        i, i % kThemes, i % kImages);
    for (int n = 1; n <= 12; ++n) html += fmt::format(" <a href=\"/{}\">Page {}</a>", page_path(other(n * 37)), other(n * 37));
    html += "</nav></header>\n<main>\n";
    for (int block = 0; html.size() < bytes; ++block) {
        const int k = (i * 7 + block) % kImages;
        const int far = other(block * 13 + 1), near = (i + kSections) % pages;
        html += fmt::format(
            "<section id=\"s{0}\"><h2>Section {0} of page {1}</h2>\n"
            "<p class=\"lead\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
            "incididunt ut labore et dolore magna aliqua &amp; ut enim ad minim veniam &lt;quis&gt; nostrud. "
            "<a href=\"/{2}#s{0}\">Read on</a>, see <a href=\"{3}?ref=s{0}\">the next one</a> or "
            "<a href=\"https://elsewhere.test/path?a=1&amp;b=2\">elsewhere</a>.</p>\n"
            "<figure><img src=\"/img/pic-{4}.png\" srcset=\"/img/pic-{4}.png 1x, https://site.test/img/pic-{5}.png 2x\" "
            "alt=\"Picture {4}\" width=\"120\" height=\"80\"><figcaption>Подпись к рисунку {4}: "
            "съешь же ещё этих мягких французских булок</figcaption></figure>\n"
            "<div class=\"card\" style=\"background-image: url('/img/pic-{5}.png')\"><p>Duis aute irure dolor in "
            "reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat "
            "cupidatat non proident, sunt in culpa qui officia deserunt mollit anim id est laborum.</p></div>\n"
            "<table><thead><tr><th>Name</th><th>Value</th><th>Note</th></tr></thead><tbody>"
            "<tr><td>alpha</td><td>1</td><td><a href=\"#s{0}\">here</a></td></tr>"
            "<tr><td>beta</td><td>2</td><td><em>emphasis</em> and <strong>weight</strong></td></tr></tbody></table>\n"
            "<ul><li><a href=\"/{2}\">Page {6}</a></li><li>Второй пункт списка</li><li><code>x &lt; y</code></li></ul>"
            "</section>\n",
            block, i, page_path(far), page_path(near).substr(page_path(near).rfind('/') + 1), k, (k + 1) % kImages,
            far);
    }
    html += fmt::format(
        "</main><footer><form action=\"/search\"><input name=\"q\" value=\"\"><button>Go</button></form>"
        "<iframe src=\"https://video.test/embed/{}\"></iframe><img src=\"https://tracker.test/p.gif\">"
        "<script>window.track({})</script></footer></body></html>\n",
        i, i);
    return html;
}

std::string theme_css(int k) {
    std::string css = "@import url(\"site.css\");\n";
    for (int n = 0; n < 60; ++n)
        css += fmt::format(".c{0} {{ color: #{1:06x}; background: url(../img/pic-{2}.png) repeat-x }}\n", n,
                           (k * 977 + n * 131) & 0xffffff, (k * 20 + n) % kImages);
    return css + "@font-face { font-family: Site; src: url('/fonts/site.woff2') format('woff2') }\n";
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the mirror of a site of `pages` pages and lists its files; with
// `large` its pages are those of the large profile.
std::vector<Item> make_site(const fs::path& mirror, int pages, std::size_t page_bytes, bool large = false) {
    std::vector<Item> items;
    auto add = [&](std::string path, std::string type, const std::string& body) {
        write(mirror / path, body);
        items.push_back({"https://site.test/" + (path == "index.html" ? std::string() : path), std::move(type),
                         std::move(path)});
    };
    auto href = [](int j) { return j < 0 ? std::string("/css/site.css") : "/" + page_path(j); };
    auto image = [](int k) { return fmt::format("/img/pic-{}.png", k); };
    for (int i = 0; i < pages; ++i)
        add(page_path(i), "text/html; charset=utf-8",
            large ? large_page(i, pages, kImages, href, image) : page_html(i, pages, page_bytes));
    add("css/site.css", "text/css", "body { margin: 0; font-family: Site, sans-serif }\n.hero { height: 8em }\n");
    for (int k = 0; k < kThemes; ++k) add(fmt::format("css/theme-{}.css", k), "text/css", theme_css(k));
    for (int k = 0; k < kImages; ++k) {
        const std::string path = fmt::format("img/pic-{}.png", k);
        items.push_back({"https://site.test/" + path, "image/png", path});
        make_file(mirror / path, 4096 + 64 * k);  // never decoded: a body of a realistic size is enough
    }
    add("js/app.js", "text/javascript", "window.track = function (n) { console.log(n) };\n");
    make_file(mirror / "fonts/site.woff2", 20000);
    items.push_back({"https://site.test/fonts/site.woff2", "font/woff2", "fonts/site.woff2"});
    return items;
}

// Our offline copy of the mirror into `out`, one body in memory at a time.
void offline_copy(const std::vector<Item>& items, const fs::path& mirror, const fs::path& out) {
    web::offline::Paths paths;
    std::vector<web::Resource> resources;
    std::vector<url::Url> addresses;
    for (std::size_t i = 0; i < items.size(); ++i) {
        addresses.push_back(url::Url::parse_or_throw(items[i].url));
        web::Resource r;
        r.url = r.final_url = items[i].url;
        r.content_type = items[i].type;
        r.offline_path = paths.assign(addresses[i], addresses[i], web::extension(addresses[i], items[i].type, false),
                                      i == 0);
        resources.push_back(std::move(r));
    }
    const web::offline::Links links(resources);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const url::Url local = web::offline::local_url(resources[i].offline_path);
        const fs::path source = mirror / items[i].path, target = out / resources[i].offline_path;
        fs::create_directories(target.parent_path());
        if (web::html_type(items[i].type)) {
            write(target, web::rewrite_page(read(source), addresses[i], local, links, {}));
        } else if (web::css_type(items[i].type)) {
            write(target, web::rewrite_css(read(source), addresses[i], local, links, {}));
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        }
    }
}

// The peer: parse5 parses and serialises every page, other files are copied.
// Prints the seconds of its loop, without Node's start.
constexpr const char* kPeerScript = R"js(
const fs = require('fs'), path = require('path'), parse5 = require('parse5');
const items = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const start = process.hrtime.bigint();
for (const [html, source, target] of items) {
  fs.mkdirSync(path.dirname(target), {recursive: true});
  if (html) fs.writeFileSync(target, parse5.serialize(parse5.parse(fs.readFileSync(source, 'utf8'))));
  else fs.copyFileSync(source, target);
}
console.log(Number(process.hrtime.bigint() - start) / 1e9);
)js";

double peer_copy(const std::vector<Item>& items, const fs::path& mirror, const fs::path& work) {
    json::Value list = json::Value::array();
    for (const Item& item : items)
        list.push_back({web::html_type(item.type), (mirror / item.path).string(), (work / "peer" / item.path).string()});
    write(work / "items.json", list.dump());
    write(work / "peer.js", kPeerScript);
    std::string output;
    const std::string command = "NODE_PATH=/usr/share/nodejs node " + (work / "peer.js").string() + " " +
                                (work / "items.json").string() + " 2>&1";
    if (tarnwick_test::run(command, &output) != 0) {
        std::fprintf(stderr, "parse5 failed: %s\n", output.c_str());
        std::exit(1);
    }
    return std::strtod(output.c_str(), nullptr);
}

// One profile: the mirror made, the peer's pass and ours over it, and the
// figures, each line naming the profile.
void run_profile(const char* name, int pages, std::size_t page_bytes, bool large) {
    tarnwick_test::TempDir work("tarnwick-offline-bench-");
    const fs::path mirror = work.path() / "mirror";
    const std::vector<Item> items = make_site(mirror, pages, page_bytes, large);
    std::uintmax_t html_bytes = 0, largest = 0;
    for (const Item& item : items)
        if (web::html_type(item.type)) {
            html_bytes += fs::file_size(mirror / item.path);
            largest = std::max(largest, fs::file_size(mirror / item.path));
        }
    std::printf("%s: site: %d pages, %.1f MiB of HTML (largest page %ju KiB), %zu files in all\n", name, pages,
                static_cast<double>(html_bytes) / (1 << 20), largest >> 10, items.size());

    const double theirs = peer_copy(items, mirror, work.path());
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long peer_kib = usage.ru_maxrss;
    const ChildRun ours = in_child([&] { offline_copy(items, mirror, work.path() / "ours"); });

    // The same pass over a tenth of the site, for its peak memory only.
    const int tenth = std::max(1, pages / 10);
    std::vector<Item> part(items.begin(), items.begin() + tenth);
    part.insert(part.end(), items.begin() + pages, items.end());
    const ChildRun small = in_child([&] { offline_copy(part, mirror, work.path() / "ours-tenth"); });

    std::printf("%s: peer: parse5 parse + serialise (wget --convert-links needs a server, so it is not the peer): "
                "%.2f s, %.0f pages/s, peak %ld KiB\n", name,
                theirs, pages / theirs, peer_kib);
    std::printf("%s: ours: offline copy (paths, link table, HTML and CSS rewritten): %.2f s, %.0f pages/s\n", name, ours.seconds,
                pages / ours.seconds);
    std::printf("%s: ratio ours/parse5 in pages per second: %.2f (goal >= 1)\n", name, theirs / ours.seconds);
    std::printf("%s: our peak memory: %ld KiB for %d pages, %ld KiB for %d pages (largest page %ju KiB)\n", name, ours.peak_kib,
                pages, small.peak_kib, tenth, largest >> 10);
}

}  // namespace

int main() {
    if (tarnwick_test::run("NODE_PATH=/usr/share/nodejs node -e \"require('parse5')\" >/dev/null 2>&1") != 0) {
        std::printf("skipped: node or node-parse5 is missing\n");
        return 0;
    }
    int pages = 2000;
    std::size_t page_kib = 50;
    if (const char* env = std::getenv("TARNWICK_BENCH_PAGES")) pages = std::max(1, std::atoi(env));
    if (const char* env = std::getenv("TARNWICK_BENCH_PAGE_KIB")) page_kib = std::max(1, std::atoi(env));

    run_profile("small", pages, page_kib << 10, false);
    int large = 300;
    if (const char* env = std::getenv("TARNWICK_BENCH_LARGE_PAGES")) large = std::max(1, std::atoi(env));
    run_profile("large", large, 0, true);
    return 0;
}
