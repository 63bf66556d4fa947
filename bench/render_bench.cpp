// Rendering speed: 100 pages of a generated JavaScript site (each builds a
// list from fetched JSON, adds a style sheet and loads an image) rendered one
// after another in one browser, every request of the browser answered by the
// page handler, against Chromium's own "--headless --dump-dom" of the same
// pages served over loopback, one browser run per page, in the same run.
// Prints the time per page of both, the ratio, and the peak resident memory
// of each browser's process group.
//
// TARNWICK_BENCH_PAGES (default 100) shrinks the site for quick runs. As root
// both browsers run through the tests' wrapper that turns the sandbox off.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "bench_support.hpp"
#include "support/support.hpp"
#include "wick_core/web.hpp"
#include "wick_core/web/render.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarnwick_bench;
using namespace wick_core;
using namespace wick_core::web::browser;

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

// Samples the group's memory every 50 ms while it lives; keeps the peak.
class PeakSampler {
public:
    void watch(pid_t group) { group_.store(group); }
    PeakSampler()
        : thread_([this] {
              while (!done_.load()) {
                  if (pid_t group = group_.load()) peak_.store(std::max(peak_.load(), group_rss_kib(group)));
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
    std::atomic<pid_t> group_{0};
    std::atomic<long> peak_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

int main() {
    const int pages = std::getenv("TARNWICK_BENCH_PAGES") ? std::atoi(std::getenv("TARNWICK_BENCH_PAGES")) : 100;
    const std::string wrapper = kPrograms + "/chromium_no_sandbox.sh";
    ::setenv("TARNWICK_CHROMIUM", wrapper.c_str(), 1);
    const auto files = site(pages);

    // Ours: one browser, every request answered from the site by the handler.
    double ours = 0;
    long ours_peak = 0;
    int settled = 0;
    {
        asio::io_context runtime;
        PeakSampler sampler;
        try {
            std::optional<Browser> browser;
            const double start = seconds_of([&] { browser.emplace(Browser::start(runtime)); });
            sampler.watch(browser->pid());
            PageHandler handler = [&files](BrowserRequest request) -> asio::awaitable<std::optional<Response>> {
                auto it = files.find(std::string(request.url.pathname()));
                if (it == files.end()) co_return std::nullopt;
                co_return Response{200, {{"content-type", it->second.first}}, it->second.second};
            };
            ours = seconds_of([&] {
                for (int i = 0; i < pages; ++i) {
                    const auto& [type, body] = files.at(fmt::format("/page-{}.html", i));
                    auto url = web::validate_url(fmt::format("http://site.test/page-{}.html", i));
                    Snapshot snapshot = block_on(runtime, browser->render(url, Response{200, {{"content-type", type}}, body},
                                                                         has_script(body), handler));
                    if (snapshot.settled && snapshot.html.find("<li>one ") != std::string::npos) ++settled;
                }
            });
            ours += start;  // the browser's own start counts, spread over the pages
        } catch (const Error& error) {
            std::fprintf(stderr, "render_bench: %s\n", error.full().c_str());
            return 1;
        }
        ours_peak = sampler.stop();
    }

    // The peer: the same files over loopback, one dump-dom run per page.
    tarnwick_test::TempDir root;
    for (const auto& [path, file] : files) tarnwick_test::write_file(root.path() / path.substr(1), file.second);
    const int port = tarnwick_test::free_port();
    tarnwick_test::Child server = tarnwick_test::Child::spawn(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.path().string(), std::to_string(port)});
    if (!tarnwick_test::wait_for_port(port)) {
        std::fprintf(stderr, "render_bench: the loopback server did not start\n");
        return 1;
    }
    long peer_peak = 0;
    int peer_built = 0;
    const double peer = seconds_of([&] {
        for (int i = 0; i < pages; ++i) {
            tarnwick_test::TempDir profile("tarnwick-bench-chromium-");
            const fs::path out = profile.path() / "dom.html";
            PeakSampler sampler;
            tarnwick_test::Child browser = tarnwick_test::Child::spawn(
                {"sh", "-c",
                 fmt::format("exec {} --headless --no-first-run --user-data-dir={} --dump-dom "
                             "http://127.0.0.1:{}/page-{}.html > {}",
                             wrapper, (profile.path() / "profile").string(), port, i, out.string())});
            sampler.watch(browser.pid());
            browser.wait();
            peer_peak = std::max(peer_peak, sampler.stop());
            if (tarnwick_test::read_file(out).find("<li>one ") != std::string::npos) ++peer_built;
        }
    });

    fmt::print("render_bench: {} pages of a JavaScript site\n", pages);
    fmt::print("  ours (one browser, requests answered by the crawler): {:.0f} ms per page, {} of {} settled with "
               "their list, browser peak {} MiB\n",
               ours * 1000 / pages, settled, pages, ours_peak / 1024);
    fmt::print("  chromium --headless --dump-dom over loopback:        {:.0f} ms per page, {} of {} with their list, "
               "browser peak {} MiB\n",
               peer * 1000 / pages, peer_built, pages, peer_peak / 1024);
    fmt::print("  ratio (ours / peer, time per page): {:.2f} (goal: at most 1.50)\n", ours / peer);
    return 0;
}
