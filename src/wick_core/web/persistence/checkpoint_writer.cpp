/*
 * Builds the JSON text of a crawl checkpoint by joining record texts kept from earlier calls with
 * a freshly written report head. Resource texts are cached by position in the report, job and key
 * texts by request key, and both caches live as long as the writer. One writer therefore serves
 * one crawl, whose resource list may grow but must not be reordered.
 */
#include "wick_core/web/persistence/checkpoint_writer.hpp"

namespace wick_core::web {

CheckpointWriter::KeyText& CheckpointWriter::texts(const persistence::RequestKey& key) {
    auto [it, added] = keys_.try_emplace(key);
    if (added) it->second.key = key.compact();
    return it->second;
}

std::string CheckpointWriter::compact(Report& report, const std::deque<Job>& queue,
                                      const std::unordered_set<persistence::RequestKey>& seen,
                                      std::uint64_t attempted, bool finished) {
    resources_.resize(report.resources.size());
    std::size_t size = 0;
    for (std::size_t i = 0; i < report.resources.size(); ++i) {
        const Resource& resource = report.resources[i];
        ResourceText& cached = resources_[i];
        if (cached.text.empty() || cached.aliases != resource.aliases.size() || cached.rendered != resource.rendered) {
            cached.text = resource.compact();
            cached.aliases = resource.aliases.size();
            cached.rendered = resource.rendered;
        }
        size += cached.text.size() + 1;
    }

    // The report's other keys, in their order, with the resources spliced in.
    std::vector<Resource> resources;
    // With the list swapped out, to_json has no resource records to format again. The catch swaps
    // it back too, since otherwise a failed write would leave the caller's report without its
    // resources.
    resources.swap(report.resources);
    json::Ordered head;
    try {
        head = report.to_json();
    } catch (...) {
        resources.swap(report.resources);
        throw;
    }
    resources.swap(report.resources);

    std::string out;
    out.reserve(size + 128 * (queue.size() + seen.size()) + 4096);
    out += "{\"report\":{";
    bool first = true;
    for (const auto& [key, value] : head.items()) {
        if (!first) out += ',';
        first = false;
        out += json::compact(json::Ordered(key));
        out += ':';
        if (key != "resources") {
            out += json::compact(value);
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < resources_.size(); ++i) {
            if (i) out += ',';
            out += resources_[i].text;
        }
        out += ']';
    }
    out += "},\"queue\":[";
    first = true;
    for (const Job& job : queue) {
        if (!first) out += ',';
        first = false;
        KeyText& cached = texts(persistence::RequestKey{job.url, job.headers});
        // A job with a known key is written again when its depth or role differs, as when a URL
        // first queued at depth 3 returns at depth 2. An empty text means that the key has not
        // been queued yet.
        if (cached.job.empty() || cached.depth != job.depth || cached.role != job.role) {
            cached.job = job.compact();
            cached.depth = job.depth;
            cached.role = job.role;
        }
        out += cached.job;
    }
    out += "],\"seen\":[";
    first = true;
    for (const persistence::RequestKey& key : seen) {
        if (!first) out += ',';
        first = false;
        out += texts(key).key;
    }
    out += "],\"attempted\":";
    out += std::to_string(attempted);
    out += ",\"finished\":";
    out += finished ? "true" : "false";
    out += '}';
    return out;
}

}  // namespace wick_core::web
