// Capture cost: generated sites served by nginx on loopback, captured whole
// by us (the crawl with its store, the offline copy, the report, then the
// archive written, verified and published, as a backup does) and mirrored by
// `wget --mirror --page-requisites --convert-links` in the same run. Two
// profiles: "small", 2,000 pages of 2.6 KiB (each with a shared style sheet,
// a background image and two of 50 images), and "large", 300 pages of 20 to
// 140 KiB with 200 to 1,000 links each, as real documentation has. Each run
// is a child process; the figure is CPU time (user + system) per page
// fetched, from the child's resource usage, so the 250 ms spacing of our
// requests (time asleep) does not count. A crawl keeps at most 1,000 pages,
// so our run covers about half the small site; wget takes all of it. Peak
// memory of our capture is reported for the whole site and for a quarter,
// and the CPU per page of the HTML tree builder alone over the same pages,
// which our capture cannot go below.
// TARNWICK_BENCH_PAGES (default 2000) and TARNWICK_BENCH_LARGE_PAGES
// (default 300) shrink the sites for quick runs; TARNWICK_BENCH_PROFILE
// ("small" or "large") runs one profile alone.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/support.hpp"
#include "support/web.hpp"
#include "wick_core/live/source.hpp"
#include "wick_core/snapshot/writer.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/document/html.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;

namespace {

constexpr int kSections = 40;
constexpr int kImages = 50;

std::string page(int i, int pages) {
    std::string html = fmt::format(
        "<!doctype html><html><head><title>Page {}</title><link rel=stylesheet href=\"/site.css\"></head><body>"
        "<h1>Page {}</h1><img src=\"/img/i{}.png\"><img src=\"/img/i{}.png\"><ul>",
        i, i, i % kImages, (i * 7) % kImages);
    if (i == 0) {
        for (int s = 1; s <= kSections && s < pages; ++s) html += fmt::format("<li><a href=\"/p/{}.html\">s{}</a>", s, s);
    } else if (i <= kSections) {
        for (int j = i + kSections; j < pages; j += kSections) html += fmt::format("<li><a href=\"/p/{}.html\">{}</a>", j, j);
    }
    for (int k = 0; k < 40; ++k) html += fmt::format("<p>Paragraph {} of page {} with some ordinary text in it.</p>", k, i);
    return html + "</ul></body></html>";
}

// The large profile: pages below "/l/" with the style sheet and images of
// the small one.
void make_large_site(const fs::path& site, int pages) {
    fs::create_directories(site / "l");
    auto href = [](int j) { return j < 0 ? std::string("/site.css") : j == 0 ? std::string("/") : fmt::format("/l/{}.html", j); };
    auto image = [](int k) { return fmt::format("/img/i{}.png", k); };
    tarnwick_test::write_file(site / "index.html", large_page(0, pages, kImages, href, image));
    for (int i = 1; i < pages; ++i)
        tarnwick_test::write_file(site / "l" / fmt::format("{}.html", i), large_page(i, pages, kImages, href, image));
    tarnwick_test::write_file(site / "site.css", "body { background: url(\"/img/bg.png\") } h1 { color: #333 }");
    make_file(site / "img" / "bg.png", 4096);
    for (int i = 0; i < kImages; ++i) make_file(site / "img" / fmt::format("i{}.png", i), 2048 + 37 * i);
}

void make_crawl_site(const fs::path& site, int pages) {
    fs::create_directories(site / "p");
    tarnwick_test::write_file(site / "index.html", page(0, pages));
    for (int i = 1; i < pages; ++i) tarnwick_test::write_file(site / "p" / fmt::format("{}.html", i), page(i, pages));
    tarnwick_test::write_file(site / "site.css", "body { background: url(\"/img/bg.png\") } h1 { color: #333 }");
    make_file(site / "img" / "bg.png", 4096);
    for (int i = 0; i < kImages; ++i) make_file(site / "img" / fmt::format("i{}.png", i), 2048 + 37 * i);
}

// Our whole capture in a child, as a backup makes it: the crawl and the
// offline copy, then the archive written, verified and published. It counts
// the HTML pages it kept.
// The output folders of all runs are removed only once every run is over:
// the file system skips inodes freed in the last minute when it makes a new
// file, so a run that follows a removal would pay for it in every file it
// makes, and neither figure should count another run's removal. The
// capture's own folder is made inside the run's output folder and left
// there, as wget leaves its mirror: the child ends without destructors, so
// its removal (which frees and discards every page's blocks) is not counted
// either.
ChildRun ours(const std::string& start, int max_pages, const fs::path& dir) {
    return in_child_counting([&] {
        auto workspace = wick_core::storage::workspace(dir);
        wick_core::web::HttpOptions options;
        options.max_pages = static_cast<std::uint64_t>(max_pages);
        options.max_depth = 10;
        options.max_megabytes = 1000;
        options.parallel_downloads = 8;
        wick_core::web::auth::HttpAuth auth;
        auto capture = wick_core::web::capture_profile(start, options, dir / "store", std::nullopt, auth,
                                                       [](std::uint64_t, std::uint64_t) {});
        std::int64_t kept = 0;
        for (const auto& resource : capture.report.resources) kept += resource.content_type.starts_with("text/html");
        using wick_core::source::Source;
        auto* source = new Source(Source::Http{std::make_unique<wick_core::source::WebCapture>(std::move(capture))});
        fs::create_directories(dir / "archives");
        wick_core::snapshot::create_incremental_with_progress(
            *source, "5b9a5f52-3c55-4a8f-8f3e-6a7f1d2c9e10", "http", dir / "archives",
            "3f0c1c34-2a43-4c39-9d4e-8f6f7b9a7d11", std::nullopt, [](const wick_core::snapshot::ArchiveProgress&) {});
        return kept;  // the source and its folder are left to the removal of all runs' output
    });
}

std::pair<ChildRun, int> wget(const std::string& start, const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/wget", "wget", "--mirror", "--page-requisites", "--convert-links", "--no-verbose",
                "--no-proxy", "-e", "robots=off", "-P", dir.c_str(), start.c_str(), nullptr);
        ::_exit(127);
    }
    ChildRun usage = reap(pid);
    int pages = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        pages += entry.path().extension() == ".html";
    return {usage, pages};
}

// CPU seconds of this process so far.
double process_cpu() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU per page of the HTML tree builder alone over the site's pages, read
// into memory first: the part of our capture that no change around the
// parser can take away.
double parse_per_page(const fs::path& site) {
    std::vector<std::string> pages;
    for (const auto& entry : fs::recursive_directory_iterator(site))
        if (entry.path().extension() == ".html") pages.push_back(tarnwick_test::read_file(entry.path()));
    const double start = process_cpu();
    for (const std::string& text : pages) wick_core::web::html::Document document(text);
    return pages.empty() ? 0 : (process_cpu() - start) / static_cast<double>(pages.size());
}

// One profile: the site made, wget's mirror and our capture of it, and the
// figures, the ratio on a line of its own naming the profile.
void run_profile(const char* name, int pages, double goal, void (*make)(const fs::path&, int)) {
    tarnwick_test::Nginx nginx({});
    make(nginx.site(), pages);
    const std::string start = nginx.url("/");
    const int max_pages = std::min(pages, 1000);

    tarnwick_test::TempDir peer_dir, own_dir, quarter_dir;
    auto [peer, peer_pages] = wget(start, peer_dir.path());
    const ChildRun own = ours(start, max_pages, own_dir.path());
    const ChildRun quarter = ours(start, std::max(1, max_pages / 4), quarter_dir.path());
    const std::int64_t own_pages = own.count;
    const std::int64_t quarter_pages = quarter.count;
    if (own_pages == 0 || peer_pages == 0) {
        std::fprintf(stderr, "no pages fetched\n");
        std::exit(1);
    }
    double own_per_page = own.cpu / own_pages;
    double peer_per_page = peer.cpu / peer_pages;
    fmt::print("{}: whole capture of a {}-page site from nginx on loopback (crawl, offline copy, archive, verification)\n",
               name, pages);
    fmt::print("  ours: {} pages, {:.3f} s CPU, {:.3f} ms CPU per page, peak {} KiB ({} KiB for {} pages)\n", own_pages,
               own.cpu, own_per_page * 1000, own.peak_kib, quarter.peak_kib, quarter_pages);
    fmt::print("  wget: {} pages, {:.3f} s CPU, {:.3f} ms CPU per page, peak {} KiB\n", peer_pages, peer.cpu,
               peer_per_page * 1000, peer.peak_kib);
    const double parse = parse_per_page(nginx.site());
    fmt::print("  the HTML parse alone: {:.3f} ms CPU per page, {:.2f} times wget's whole page\n", parse * 1000,
               parse / peer_per_page);
    fmt::print("{}: CPU per page, ours / wget: {:.2f} (goal: at most {})\n", name, own_per_page / peer_per_page, goal);
}

}  // namespace

int main() {
    int pages = 2000;
    if (const char* value = std::getenv("TARNWICK_BENCH_PAGES")) pages = std::max(10, std::atoi(value));
    int large = 300;
    if (const char* value = std::getenv("TARNWICK_BENCH_LARGE_PAGES")) large = std::max(10, std::atoi(value));
    const char* only = std::getenv("TARNWICK_BENCH_PROFILE");
    auto wanted = [only](std::string_view name) { return !only || !*only || name == only; };
    if (wanted("small")) run_profile("small", pages, 3, make_crawl_site);
    if (wanted("large")) run_profile("large", large, 2, make_large_site);
    return 0;
}
