// A throw-away data root with an open application state, and a credential
// store in memory that also catches any call made while the catalog mutex is
// held (such a call could block every other operation behind an unlock
// prompt of the real store).
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "wick_desktop/catalog/catalog.hpp"
#include "wick_desktop/projects/credentials.hpp"
#include "wick_desktop/jobs/state_opening.hpp"

namespace tarnwick_test {

class WatchedStore final : public wick_desktop::credentials::Store {
public:
    using Entry = wick_desktop::credentials::Entry;

    // The state whose catalog mutex must be free during every call.
    std::weak_ptr<wick_desktop::AppState> watched;
    // Fails the n-th `set` from now (1 = the next one) when not 0.
    int fail_set_after = 0;

    std::optional<wick_desktop::Secret> get(const Entry& entry) override {
        check_mutex_free();
        std::lock_guard lock(mutex_);
        auto found = items_.find(key(entry));
        if (found == items_.end()) return std::nullopt;
        return wick_desktop::Secret(found->second);
    }
    void set(const Entry& entry, std::string_view secret) override {
        check_mutex_free();
        std::lock_guard lock(mutex_);
        if (fail_set_after > 0 && --fail_set_after == 0) throw wick_core::Error("the store refused the item");
        items_[key(entry)] = std::string(secret);
    }
    bool remove(const Entry& entry) override {
        check_mutex_free();
        std::lock_guard lock(mutex_);
        return items_.erase(key(entry)) > 0;
    }

    // Every item as "service|account" → secret.
    std::map<std::string, std::string> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // The secrets of one service, whatever the account.
    std::vector<std::string> secrets_of(const std::string& service) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [name, secret] : items_)
            if (name.starts_with(service + "|")) out.push_back(secret);
        return out;
    }
    int calls_under_mutex() const { return under_mutex_.load(); }

private:
    static std::string key(const Entry& entry) { return entry.service + "|" + entry.account; }

    // Another thread tries the catalog mutex; when it cannot get it within a
    // second, this call is running under it.
    void check_mutex_free() {
        auto state = watched.lock();
        if (!state) return;
        // Detached: when this thread holds the mutex, the probe gets it only
        // after this call returned.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> probed = done->get_future();
        std::thread([state, done] {
            try {
                state->catalog.with([](auto&) {});
            } catch (...) {
            }
            done->set_value();
        }).detach();
        if (probed.wait_for(std::chrono::seconds(1)) != std::future_status::ready) ++under_mutex_;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::atomic<int> under_mutex_{0};
};

// A data root in a throw-away folder with its state open on a WatchedStore.
struct CatalogFixture {
    TempDir dir;
    std::shared_ptr<WatchedStore> store = std::make_shared<WatchedStore>();
    std::shared_ptr<wick_desktop::AppState> state;

    CatalogFixture() { reopen(); }
    std::filesystem::path root() const { return dir.path() / "data"; }
    void reopen() {
        state.reset();
        state = wick_desktop::open_app_state(root(), store);
        store->watched = state;
    }
    template <class F>
    decltype(auto) catalog(F&& call) {
        return state->catalog.with(std::forward<F>(call));
    }
};

}  // namespace tarnwick_test
