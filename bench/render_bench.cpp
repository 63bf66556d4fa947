// Rendering speed: 100 pages of a generated JavaScript site (each builds a
// list from fetched JSON, adds a style sheet and loads an image) on a
// loopback server, captured with rendering on (parallel_downloads 4), so
// that one browser renders up to four pages at the same time, the next
// starting as soon as one ends, and every request it makes is answered
// through the crawl's fetcher (with its pacing), against Chromium's own
// "--headless --dump-dom" of the same pages from the same server, one
// browser run per page, in the same run.
// Prints the wall time per page of both, the ratio, whether the pages fit
// the crawl clock, where each rendering's time went (the quiet wait of pages
// with scripts, which stays, browser set-up, loading, settling, sub-requests
// with the spacing of request starts, reading the markup), how many ran at
// the same time, the wall time outside any rendering, whether the time per
// page grows as pages are done (the first quarter of the pages against the
// last), the machine's load around each side, and the peak resident memory
// of each browser's process group.
//
// Beside them the site has one page of about 1 MiB, as a documentation
// site's contents or index is (a long list of entries linking into it, a
// small script), rendered in the same capture alongside the others: the
// bench prints whether it rendered and settled, and the longest rendering's
// times. The peer dumps it once too.
//
// TARNWICK_BENCH_PAGES (default 100) shrinks the site for quick runs. As root
// both browsers run through the tests' wrapper that turns the sandbox off.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/support.hpp"
#include "wick_core/storage.hpp"
#include "wick_core/web/crawl/capture.hpp"
#include "wick_core/web/browser/renderer.hpp"

namespace fs = std::filesystem;
using namespace tarnwick_bench;
using namespace wick_core;

namespace {

const std::string kPrograms = TARNWICK_BENCH_PROGRAMS;

std::string page(int i) {
    return fmt::format(R"(<!DOCTYPE html><html><head><title>Page {0}</title></head><body>
<h1>Page {0}</h1><ul id="items"></ul><img src="/img/{1}.png" width="2" height="2">
<p>{2}</p>
<script>
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = "/css/{1}.css";
  document.head.append(link);
  fetch("/data/{0}.json").then(r => r.json()).then(items => {{
    document.getElementById("items").innerHTML = items.map(i => "<li>" + i + "</li>").join("");
  }});
</script></body></html>)",
                       i, i % 10, std::string(2000, 'x'));
}

const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08"
    "\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c"
    "\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// The large page: about 1 MiB of nested entries linking into the page
// itself, as a documentation index has, and a script, so that it waits as a
// page with scripts does.
std::string large_page() {
    std::string html = "<!DOCTYPE html><html><head><title>Index</title>"
                       "<script>document.documentElement.dataset.ready = 'yes';</script></head><body><h1>Index</h1>";
    for (int section = 0; html.size() < (1u << 20); ++section) {
        html += fmt::format("<h2 id=\"s{0}\">Section {0}</h2><ul>", section);
        for (int entry = 0; entry < 40; ++entry)
            html += fmt::format("<li><a href=\"#s{0}-{1}\">entry {1} of section {0}</a> "
                                "(<a href=\"#s{0}\">section</a>)</li>",
                                section, entry);
        html += "</ul>";
    }
    return html + "</body></html>";
}

// The generated site: path below the root → (content type, body).
std::map<std::string, std::pair<std::string, std::string>> site(int pages) {
    std::map<std::string, std::pair<std::string, std::string>> files;
    for (int i = 0; i < pages; ++i) {
        files[fmt::format("/page-{}.html", i)] = {"text/html; charset=utf-8", page(i)};
        files[fmt::format("/data/{}.json", i)] = {"application/json",
                                                  fmt::format(R"(["one {0}","two {0}","three {0}"])", i)};
    }
    for (int i = 0; i < 10; ++i) {
        files[fmt::format("/img/{}.png", i)] = {"image/png", kPng};
        files[fmt::format("/css/{}.css", i)] = {"text/css", fmt::format("h1 {{ color: rgb({}, 2, 3) }}", i)};
    }
    files["/large.html"] = {"text/html; charset=utf-8", large_page()};
    return files;
}

// The resident memory of every process of one group, summed, in KiB.
long group_rss_kib(pid_t group) {
    long total = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const fs::path folder = fs::path("/proc") / entry->d_name;
        std::string stat;
        try {
            stat = tarnwick_test::read_file(folder / "stat");
        } catch (...) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        long ppid = 0, pgrp = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != group) continue;
        std::string status;
        try {
            status = tarnwick_test::read_file(folder / "status");
        } catch (...) {
            continue;
        }
        const auto at = status.find("VmRSS:");
        if (at != std::string::npos) total += std::atol(status.c_str() + at + 6);
    }
    ::closedir(proc);
    return total;
}

// Samples a group's memory every 50 ms; keeps the peak.
class PeakSampler {
public:
    // `find` names the group to watch, 0 while there is none.
    explicit PeakSampler(std::function<pid_t()> find)
        : thread_([this, find = std::move(find)] {
              while (!done_.load()) {
                  if (pid_t group = find()) peak_.store(std::max(peak_.load(), group_rss_kib(group)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~PeakSampler() { stop(); }
    long stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

private:
    std::atomic<long> peak_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The process group of the browser whose profile lies in `folder`, or 0.
pid_t browser_in(const fs::path& folder) {
    const std::string needle = "--user-data-dir=" + folder.string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string command;
        try {
            command = tarnwick_test::read_file(fs::path("/proc") / entry->d_name / "cmdline");
        } catch (...) {
            continue;
        }
        if (command.find(needle) != std::string::npos) {
            found = ::getpgid(std::atoi(entry->d_name));
            if (found > 0) break;
        }
    }
    ::closedir(proc);
    return found > 0 ? found : 0;
}

// The machine's load averages, as the kernel gives them.
std::string load() {
    try {
        std::string text = tarnwick_test::read_file("/proc/loadavg");
        std::size_t end = 0;
        for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
        return text.substr(0, end);
    } catch (...) {
        return "unknown";
    }
}

double ms(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main() {
    const int pages = std::getenv("TARNWICK_BENCH_PAGES") ? std::atoi(std::getenv("TARNWICK_BENCH_PAGES")) : 100;
    const std::string wrapper = kPrograms + "/chromium_no_sandbox.sh";
    ::setenv("TARNWICK_CHROMIUM", wrapper.c_str(), 1);
    const auto files = site(pages);

    tarnwick_test::TempDir root;
    for (const auto& [path, file] : files) {
        fs::create_directories((root.path() / path.substr(1)).parent_path());
        tarnwick_test::write_file(root.path() / path.substr(1), file.second);
    }
    std::string index = "<!DOCTYPE html><title>Pages</title>";
    for (int i = 0; i < pages; ++i) index += fmt::format("<a href=\"page-{}.html\">{}</a>\n", i, i);
    index += "<a href=\"large.html\">index</a>\n";
    tarnwick_test::write_file(root.path() / "index.html", index);
    tarnwick_test::write_file(root.path() / "favicon.ico", kPng);
    const int port = tarnwick_test::free_port();
    tarnwick_test::Child server = tarnwick_test::Child::spawn(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.path().string(), std::to_string(port)});
    if (!tarnwick_test::wait_for_port(port)) {
        std::fprintf(stderr, "render_bench: the loopback server did not start\n");
        return 1;
    }

    // Ours: a capture with rendering on, so that every request of the
    // browser goes through the crawl's fetcher (its pacing included).
    tarnwick_test::TempDir work;
    double ours = 0;
    web::browser::RenderTimes sum;  // of every rendering
    std::uint64_t starts = 0;
    // Each rendering's span, from its start to its end, in order of ending.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> spans;
    std::chrono::steady_clock::time_point began;
    long ours_peak = 0;
    std::string ours_load_before, ours_load_after;
    int rendered = 0;
    int built = 0;
    // The large page in the capture, and the longest rendering.
    bool large_rendered = false;
    bool large_settled = true;
    web::browser::RenderTimes longest;
    {
        PeakSampler sampler([&] { return browser_in(work.path()); });
        auto workspace = storage::workspace(work.path());
        web::HttpOptions options;
        options.browser_render = true;
        options.max_pages = static_cast<std::uint64_t>(pages) + 2;
        web::auth::HttpAuth auth;
        auto observed = web::browser::observe_renderings([&](const web::browser::RenderTimes& times) {
            const auto now = std::chrono::steady_clock::now();
            spans.emplace_back(now - times.total, now);
            if (times.total > longest.total) longest = times;
            sum.total += times.total;
            sum.quiet_wait += times.quiet_wait;
            sum.quiet_network += times.quiet_network;
            sum.setup += times.setup;
            if (times.setup.count() > 0) ++starts;
            sum.loading += times.loading;
            sum.settling += times.settling;
            sum.markup += times.markup;
            sum.answered += times.answered;
            sum.answering += times.answering;
            sum.fetched += times.fetched;
            sum.fetching += times.fetching;
        });
        ours_load_before = load();
        try {
            std::optional<web::Capture> capture;
            options.parallel_downloads = 4;
            began = std::chrono::steady_clock::now();
            ours = seconds_of([&] {
                capture.emplace(web::capture_profile(fmt::format("http://127.0.0.1:{}/", port), options,
                                                     work.path() / "store", std::nullopt, auth,
                                                     [](std::uint64_t, std::uint64_t) {}));
            });
            for (const auto& resource : capture->report.resources) {
                if (resource.url.ends_with("/large.html")) large_rendered = resource.rendered;
                if (!resource.rendered || resource.url.find("/page-") == std::string::npos) continue;
                ++rendered;
                const auto page_file = capture->dir.path() / resource.offline_path;
                if (tarnwick_test::read_file(page_file).find("<li>one ") != std::string::npos) ++built;
            }
            for (const auto& issue : capture->report.issues) {
                if (issue.url.ends_with("/large.html")) large_settled = false;
                std::fprintf(stderr, "render_bench: issue %s: %s\n", issue.url.c_str(), issue.reason.c_str());
            }
        } catch (const Error& error) {
            std::fprintf(stderr, "render_bench: %s\n", error.full().c_str());
            return 1;
        }
        ours_peak = sampler.stop();
        ours_load_after = load();
    }

    // The peer: the same pages from the same server, one dump-dom run per page.
    long peer_peak = 0;
    int peer_built = 0;
    // One dump-dom run of the page at `path`: the markup it printed.
    auto dump = [&](const std::string& path) {
        tarnwick_test::TempDir profile("tarnwick-bench-chromium-");
        const fs::path out = profile.path() / "dom.html";
        tarnwick_test::Child browser = tarnwick_test::Child::spawn(
            {"sh", "-c",
             fmt::format("exec {} --headless --no-first-run --user-data-dir={} --dump-dom http://127.0.0.1:{}{} > {}",
                         wrapper, (profile.path() / "profile").string(), port, path, out.string())});
        const pid_t group = browser.pid();
        PeakSampler sampler([group] { return group; });
        browser.wait();
        peer_peak = std::max(peer_peak, sampler.stop());
        return tarnwick_test::read_file(out);
    };
    const std::string peer_load_before = load();
    const double peer = seconds_of([&] {
        for (int i = 0; i < pages; ++i)
            if (dump(fmt::format("/page-{}.html", i)).find("<li>one ") != std::string::npos) ++peer_built;
    });
    const std::string peer_load_after = load();
    // The peer's run of the large page, once.
    bool peer_large = false;
    const double peer_large_seconds =
        seconds_of([&] { peer_large = dump("/large.html").find("data-ready=\"yes\"") != std::string::npos; });

    const int counted = std::max(rendered, 1);
    const double renderings = static_cast<double>(std::max<std::size_t>(spans.size(), 1));
    const double per_page = ours * 1000 / counted;
    const double peer_page = peer * 1000 / pages;
    // The wall time during which at least one rendering ran, and so how many
    // ran at the same time on average.
    double busy = 0;
    {
        auto sorted = spans;
        std::sort(sorted.begin(), sorted.end());
        std::optional<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> run;
        for (const auto& span : sorted) {
            if (run && span.first <= run->second) {
                run->second = std::max(run->second, span.second);
                continue;
            }
            if (run) busy += ms(run->second - run->first);
            run = span;
        }
        if (run) busy += ms(run->second - run->first);
    }
    const double together = busy > 0 ? ms(sum.total) / busy : 1.0;
    // The quiet wait as the wall clock sees it: shared by the pages rendered
    // at the same time.
    const double wait = ms(sum.quiet_wait) / together / counted;
    // Wall time per page by quarters of the renderings in order of ending;
    // the start page, rendered first and alone, is left out.
    const std::size_t first = spans.empty() ? 0 : 1;
    const std::size_t quarter = std::max<std::size_t>((spans.size() - first) / 4, 1);
    auto per_page_between = [&](std::size_t from, std::size_t to) {
        if (to <= from || to > spans.size()) return 0.0;
        const auto start = from == 0 ? began : spans[from - 1].second;
        return ms(spans[to - 1].second - start) / static_cast<double>(to - from);
    };
    fmt::print("render_bench: {} pages of a JavaScript site on a loopback server\n", pages);
    fmt::print("  ours (a capture with rendering on, every request through the fetcher): {:.0f} ms per page, {} pages "
               "rendered, {} with their list, browser peak {} MiB; load {} before, {} after\n",
               per_page, rendered, built, ours_peak / 1024, ours_load_before, ours_load_after);
    fmt::print("  chromium --headless --dump-dom, one run per page:                       {:.0f} ms per page, {} with "
               "their list, browser peak {} MiB; load {} before, {} after\n",
               peer_page, peer_built, peer_peak / 1024, peer_load_before, peer_load_after);
    fmt::print("  ours in all: {:.0f} s for {} pages, {} the crawl clock of 600 s; goal: at most 1600 ms per page\n",
               ours, rendered, ours < 600 ? "within" : "beyond");
    fmt::print("  of each rendering on average ({} renderings, the start page's included, {:.2f} at the same time):\n",
               spans.size(), together);
    fmt::print("    {:6.0f} ms the quiet wait of pages with scripts (stays)\n", ms(sum.quiet_wait) / renderings);
    fmt::print("    {:6.0f} ms browser set-up ({} starts, {:.0f} ms each)\n", ms(sum.setup) / renderings, starts,
               starts ? ms(sum.setup) / static_cast<double>(starts) : 0.0);
    fmt::print("    {:6.0f} ms loading, from the navigation to DOMContentLoaded\n", ms(sum.loading) / renderings);
    fmt::print("    {:6.0f} ms settling beyond the quiet wait (at least 650 ms of quiet network after the last "
               "request, observations every 125 ms)\n",
               (ms(sum.settling) - ms(sum.quiet_wait)) / renderings);
    fmt::print("    {:6.0f} ms reading the outer HTML (serialisation, pipe, parsing)\n", ms(sum.markup) / renderings);
    fmt::print("    overlapping the loading and settling: {:.1f} sub-requests answered, {:.0f} ms each from the pause "
               "to the answer (interception round trip on our side); {:.1f} of them sent to the server, {:.0f} ms "
               "each (the 250 ms spacing of request starts included)\n",
               static_cast<double>(sum.answered) / renderings,
               sum.answered ? ms(sum.answering) / static_cast<double>(sum.answered) : 0.0,
               static_cast<double>(sum.fetched) / renderings,
               sum.fetched ? ms(sum.fetching) / static_cast<double>(sum.fetched) : 0.0);
    fmt::print("  of ours per page, {:.0f} ms of wall time outside every rendering (fetching the pages with their "
               "spacing, store, offline copy)\n",
               (ours * 1000 - busy) / counted);
    fmt::print("  ours wall time per page: first quarter {:.0f} ms, last quarter {:.0f} ms\n",
               per_page_between(first, std::min(first + quarter, spans.size())),
               per_page_between(spans.size() - std::min(quarter, spans.size() - first), spans.size()));
    fmt::print("  the page of {} KiB: {}, {} in time; chromium --dump-dom of it: {:.0f} ms{}\n",
               files.at("/large.html").second.size() / 1024, large_rendered ? "rendered" : "NOT rendered",
               large_settled ? "settled" : "NOT settled", peer_large_seconds * 1000, peer_large ? "" : " (no markup)");
    fmt::print("  the longest rendering: {:.0f} ms: {:.0f} ms loading, {:.0f} ms settling ({} looks taking {:.0f} ms, "
               "{:.0f} ms of them the quiet wait), {:.0f} ms reading the outer HTML\n",
               ms(longest.total), ms(longest.loading), ms(longest.settling), longest.looks, ms(longest.looking),
               ms(longest.quiet_wait), ms(longest.markup));
    fmt::print("  ratio (ours / peer, time per page): {:.2f}\n", per_page / peer_page);
    fmt::print("  ratio without the quiet wait, shared by the pages rendered together ((ours - wait) / peer): {:.2f} "
               "(goal: at most 1.50)\n",
               (per_page - wait) / peer_page);
    // The settle rule asks for 650 ms of quiet network before the quiet wait
    // begins, and takes its looks every 125 ms: the whole time from a page's
    // last request until it settled is the rule's, not the work's.
    const double quiet = ms(sum.quiet_network) / together / counted;
    fmt::print("  of ours per page, {:.0f} ms of wall time from the pages' last network activity until they settled "
               "(650 ms of quiet network, then with scripts the quiet wait, observed every 125 ms)\n",
               quiet);
    fmt::print("  ratio without that time ((ours - quiet network) / peer): {:.2f}\n", (per_page - quiet) / peer_page);
    return 0;
}
