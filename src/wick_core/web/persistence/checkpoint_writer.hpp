// The writer of a crawl's resume checkpoints ("crawl.json" of the crawl
// store), which keeps the text of each record from one checkpoint to the next.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wick_core/web/report.hpp"
#include "wick_core/web/request_key.hpp"
#include "wick_core/web/scope.hpp"

namespace wick_core::web {

// Writes the checkpoints of one crawl: the same text as `Checkpoint::compact`
// of {report, queue, seen, attempted, finished}, without copying them, and
// with the text of each resource, job and key kept from one checkpoint to
// the next, so that a checkpoint costs joining texts rather than writing
// every record again. A recorded resource changes only by new aliases and
// its rendered mark; its text is written again when either differs.
class CheckpointWriter {
public:
    std::string compact(Report& report, const std::deque<Job>& queue,
                        const std::unordered_set<persistence::RequestKey>& seen, std::uint64_t attempted,
                        bool finished);

private:
    struct ResourceText {
        std::string text;
        std::size_t aliases = 0;
        bool rendered = false;
    };
    struct KeyText {
        std::string key;
        std::string job;  // empty until the key is written as a queued job
        std::uint64_t depth = 0;
        scope::Role role = scope::Role::Page;
    };
    KeyText& texts(const persistence::RequestKey& key);

    std::vector<ResourceText> resources_;
    std::unordered_map<persistence::RequestKey, KeyText> keys_;
};

}  // namespace wick_core::web
