// URL parsing speed: our parser against libcurl's URL API on the inputs of
// the public URL test vectors, each parsed and serialised again.
//
// Both parsers get the same strings: the inputs without a base as written,
// and for inputs with a base the absolute URL our parser resolves them to
// (inputs that fail against their base are left out). A third run parses
// the relative inputs against their bases, which curl cannot do alone.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wick_core/url.hpp"

using wick_core::url::Url;

namespace {

struct Relative {
    std::string input;
    Url base;
};

struct Inputs {
    std::vector<std::string> absolute;  // what both parsers parse
    std::vector<Relative> relative;     // inputs with a base that parses
    std::size_t resolved = 0;           // absolute entries that came from a base
    std::size_t skipped = 0;            // inputs that fail against their base
};

// The vectors hold JavaScript strings whose lone surrogates the JSON reader
// refuses; for timing it is enough to read every surrogate escape as U+FFFD.
std::string without_surrogates(std::string text) {
    for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2)) {
        if (at > 0 && text[at - 1] == '\\') continue;
        if (at + 6 <= text.size() && (text[at + 2] == 'D' || text[at + 2] == 'd') &&
            std::string("89ABCDEFabcdef").find(text[at + 3]) != std::string::npos)
            text.replace(at + 2, 4, "FFFD");
    }
    return text;
}

const Inputs& inputs() {
    static const Inputs loaded = [] {
        const std::string path = std::string(TARNWICK_TESTDATA) + "/url/urltestdata.json";
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "missing test data file %s (see tests/data/url/SOURCE.md)\n", path.c_str());
            std::exit(2);
        }
        std::stringstream text;
        text << file.rdbuf();
        const auto cases = nlohmann::json::parse(without_surrogates(text.str()));
        Inputs out;
        for (const auto& c : cases) {
            if (!c.is_object()) continue;
            const auto input = c["input"].get<std::string>();
            if (!c.contains("base") || c["base"].is_null()) {
                out.absolute.push_back(input);
                continue;
            }
            auto base = Url::parse(c["base"].get<std::string>());
            const auto url = base ? Url::parse(input, &*base) : std::nullopt;
            if (!url) {
                ++out.skipped;
                continue;
            }
            out.absolute.push_back(url->href());
            ++out.resolved;
            out.relative.push_back({input, std::move(*base)});
        }
        return out;
    }();
    return loaded;
}

std::size_t total_bytes(const std::vector<std::string>& list) {
    std::size_t bytes = 0;
    for (const auto& s : list) bytes += s.size();
    return bytes;
}

void ours(benchmark::State& state) {
    const auto& list = inputs().absolute;
    for (auto _ : state) {
        for (const auto& input : list) {
            auto url = Url::parse(input);
            if (url) {
                auto href = url->href();
                benchmark::DoNotOptimize(href);
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(list)));
}

void curl(benchmark::State& state) {
    const auto& list = inputs().absolute;
    CURLU* handle = curl_url();
    for (auto _ : state) {
        for (const auto& input : list) {
            if (curl_url_set(handle, CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) continue;
            char* href = nullptr;
            if (curl_url_get(handle, CURLUPART_URL, &href, 0) == CURLUE_OK) {
                benchmark::DoNotOptimize(href);
                curl_free(href);
            }
        }
    }
    curl_url_cleanup(handle);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(list)));
}

void ours_relative(benchmark::State& state) {
    const auto& list = inputs().relative;
    for (auto _ : state) {
        for (const auto& [input, base] : list) {
            auto url = Url::parse(input, &base);
            if (url) {
                auto href = url->href();
                benchmark::DoNotOptimize(href);
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

// Keeps each run's time per iteration so the ratio can be printed at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    const auto& data = inputs();
    std::printf("%zu inputs for both parsers (%zu of them resolved against their base by our parser); "
                "%zu inputs that fail against their base left out\n",
                data.absolute.size(), data.resolved, data.skipped);
    benchmark::RegisterBenchmark("url/ours", ours);
    benchmark::RegisterBenchmark("url/curl", curl);
    benchmark::RegisterBenchmark("url/ours_relative_with_base", ours_relative);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours_time = reporter.times.find("url/ours");
    const auto curl_time = reporter.times.find("url/curl");
    if (ours_time != reporter.times.end() && curl_time != reporter.times.end())
        std::printf("CPU time ours / curl: %.3f (below 1 means ours is faster)\n", ours_time->second / curl_time->second);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
