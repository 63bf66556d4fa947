// An in-memory credential store for tests of code above the credential
// store: items by (service, account), with switches that make the next
// writes or deletions fail, and a count of the calls made.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "wick_core/error.hpp"
#include "wick_desktop/projects/credentials.hpp"

namespace tarnwick_test {

class MemoryStore final : public wick_desktop::credentials::Store {
public:
    using Entry = wick_desktop::credentials::Entry;

    std::optional<wick_desktop::Secret> get(const Entry& entry) override {
        std::lock_guard lock(mutex_);
        ++calls;
        auto found = items_.find(key(entry));
        if (found == items_.end()) return std::nullopt;
        return found->second;
    }
    void set(const Entry& entry, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (fail_writes) throw wick_core::Error("the test store refuses writes");
        items_.insert_or_assign(key(entry), wick_desktop::Secret(secret));
    }
    bool remove(const Entry& entry) override {
        std::lock_guard lock(mutex_);
        ++calls;
        if (fail_removals) throw wick_core::Error("the test store refuses deletions");
        return items_.erase(key(entry)) > 0;
    }

    // Every item's (service, account), in order.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        std::vector<Entry> out;
        for (const auto& [k, v] : items_) out.push_back(Entry{k.first, k.second});
        return out;
    }

    bool fail_writes = false;
    bool fail_removals = false;
    int calls = 0;

private:
    static std::pair<std::string, std::string> key(const Entry& entry) { return {entry.service, entry.account}; }
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, wick_desktop::Secret> items_;
};

}  // namespace tarnwick_test
