// Small helpers shared by the benchmark programs: wall time, generated files
// and runs in a child process whose peak memory can be read.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "wick_core/error.hpp"

namespace tarnwick_bench {

// The benchmark's size in MiB: TARNWICK_BENCH_MIB when set, else `fallback`.
inline std::uint64_t bench_mib(std::uint64_t fallback) {
    const char* env = std::getenv("TARNWICK_BENCH_MIB");
    return env ? std::strtoull(env, nullptr, 10) : fallback;
}

inline double seconds_of(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `size` bytes of varied data (not all zero, so nothing compresses it
// away), different for every path.
inline void make_file(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t state = std::hash<std::string>{}(path.string()) | 1;
    for (char& c : block) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
    }
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// The benchmarks' site of `mib` MiB: 2,000 small pages in 40 folders holding
// a quarter of the bytes, and three large media files.
inline void make_site(const std::filesystem::path& tree, std::uint64_t mib) {
    const std::uint64_t small_total = (mib << 20) / 4;
    const std::uint64_t small = std::max<std::uint64_t>(small_total / 2000, 1);
    for (int i = 0; i < 2000; ++i) make_file(tree / fmt::format("pages/{:02}/page-{:04}.html", i % 40, i), small);
    for (int i = 0; i < 3; ++i) make_file(tree / fmt::format("media/video-{}.bin", i), ((mib << 20) - small_total) / 3);
}

// A page of the size real documentation has: 20 to 140 KiB of HTML with
// 200 to 1,000 links, spread over the pages by `i`. `href` names page `j` of
// `pages`, `image` image `k` of `images`; a few links go outside the site or
// to a fragment of the page.
inline std::string large_page(int i, int pages, int images, const std::function<std::string(int)>& href,
                              const std::function<std::string(int)>& image) {
    const std::size_t bytes = static_cast<std::size_t>(20 + (i * 37) % 121) << 10;
    const int links = 200 + (i * 53) % 801;
    std::string html = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Reference {0}: configuration "
        "&amp; options</title>\n<link rel=\"stylesheet\" href=\"{1}\"></head>\n<body><nav class=\"toc\"><ul>\n",
        i, href(-1));
    // The links first in a table of contents and the index of the page, as
    // generated documentation has them, then text with links among it.
    const int listed = links * 3 / 4;
    for (int n = 0; n < listed; ++n) {
        const int j = (i * 131 + n * 17) % pages;
        if (n % 50 == 49)
            html += fmt::format("<li><a href=\"https://elsewhere.test/ref/{}\">External reference {}</a></li>\n", n, n);
        else if (n % 10 == 9)
            html += fmt::format("<li><a href=\"#section-{}\">Section {} of this page</a></li>\n", n, n);
        else
            html += fmt::format("<li><a href=\"{}\">Module {} &mdash; functions and classes</a></li>\n", href(j), j);
    }
    html += "</ul></nav>\n<main>\n";
    for (int n = listed, block = 0; html.size() < bytes || n < links; ++block) {
        html += fmt::format(
            "<section id=\"section-{0}\"><h2>Section {0}</h2>\n<p>The option <code>value_{0}</code> sets how "
            "the component reads its input &lt;when&gt; the configuration names one; see ",
            block);
        for (int k = 0; k < 3 && n < links; ++k, ++n)
            html += fmt::format("<a href=\"{}\">module {}</a>, ", href((i + n * 29) % pages), n);
        html += fmt::format(
            "and the notes below. Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
            "incididunt ut labore et dolore magna aliqua.</p>\n<pre><code>def function_{0}(argument, *, flag=True):\n"
            "    return argument &amp; flag</code></pre>\n",
            block);
        if (block % 8 == 0) html += fmt::format("<img src=\"{}\" alt=\"Figure {}\">\n", image((i + block) % images), block);
        html += "</section>\n";
    }
    return html + "</main></body></html>\n";
}

struct ChildRun {
    double seconds = 0;      // measured in the child, around `work` only
    double cpu = 0;          // the child's user + system seconds
    long peak_kib = 0;       // the child's peak resident memory
    std::int64_t count = 0;  // what a counting `work` returned
};

// Waits for a benchmark child and reads its resource usage; a child that
// failed ends the benchmark.
inline ChildRun reap(pid_t pid) {
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "benchmark child failed\n");
        std::exit(1);
    }
    ChildRun result;
    result.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    result.peak_kib = usage.ru_maxrss;
    return result;
}

// Runs `work` in a child process, after `setup` there (not timed), and
// brings back the number it returns; an Error in either ends the benchmark.
inline ChildRun in_child_counting(const std::function<std::int64_t()>& work,
                                  const std::function<void()>& setup = {}) {
    struct Answer {
        double seconds = 0;
        std::int64_t count = 0;
    };
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Answer answer;
        try {
            if (setup) setup();
            answer.seconds = seconds_of([&] { answer.count = work(); });
        } catch (const wick_core::Error& error) {
            std::fprintf(stderr, "%s\n", error.full().c_str());
            ::_exit(1);
        }
        (void)!::write(fds[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(fds[1]);
    Answer answer;
    (void)!::read(fds[0], &answer, sizeof answer);
    ::close(fds[0]);
    ChildRun result = reap(pid);
    result.seconds = answer.seconds;
    result.count = answer.count;
    return result;
}

// `in_child_counting` for work that counts nothing.
inline ChildRun in_child(const std::function<void()>& work, const std::function<void()>& setup = {}) {
    return in_child_counting(
        [&] {
            work();
            return std::int64_t{0};
        },
        setup);
}

}  // namespace tarnwick_bench
