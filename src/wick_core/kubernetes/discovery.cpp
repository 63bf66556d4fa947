#include "wick_core/kubernetes/discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "wick_core/cancel.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/kubernetes/cleanup.hpp"

namespace wick_core::kubernetes {

namespace {

// One name/value pair of an application/x-www-form-urlencoded query.
void form_encode(std::string_view text, std::string& out) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
}

struct Skipped {
    std::string_view group;
    std::initializer_list<std::string_view> resources;  // empty: the whole group
};

const Skipped SKIPPED[] = {
    {"", {"nodes", "endpoints", "events"}},
    {"events.k8s.io", {}},
    {"metrics.k8s.io", {}},
    {"discovery.k8s.io", {}},
    {"coordination.k8s.io", {}},
    {"storage.k8s.io", {"csinodes", "csistoragecapacities", "volumeattachments"}},
    {"resource.k8s.io", {"resourceslices"}},
    {"certificates.k8s.io", {"certificatesigningrequests"}},
};

bool has(const std::vector<std::string>& verbs, std::string_view verb) {
    return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Splits "group/version" at its first slash.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view group_version) {
    const std::size_t slash = group_version.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair{group_version.substr(0, slash), group_version.substr(slash + 1)};
}

// Requests made ahead of the walk on a few threads of their own, since
// nearly all of a request's time is kubectl starting and the server
// answering. The walk's requests form chains (one discovery reply, or the
// pages of one resource, each page needing the previous one's token); up to
// THREADS chains run at once, started in walk order, and each runs at most
// one reply ahead of the walk. The walk takes the replies in its own order,
// so objects, messages and the index come out as they would one request at a
// time.
template <class T>
class Ahead {
public:
    static constexpr std::size_t THREADS = 4;

    // What a chain's producer hands over, one reply at a time; `push` blocks
    // while the walk has not taken the previous one.
    class Chain {
    public:
        void push(T value) {
            std::unique_lock lock(owner_->mutex_);
            owner_->changed_.wait(lock, [&] { return owner_->stopped_ || !held_; });
            if (owner_->stopped_) throw cancel::cancelled_io();
            held_.emplace(std::move(value));
            owner_->changed_.notify_all();
        }

    private:
        friend class Ahead;
        Ahead* owner_ = nullptr;
        std::optional<T> held_;
        std::optional<Error> failure_;
        bool ended_ = false;
    };
    using Producer = std::function<void(Chain&)>;

    explicit Ahead(std::vector<Producer> producers)
        : producers_(std::move(producers)), chains_(producers_.size()), group_(cancel::Cancellation::child()),
          language_(i18n::current()) {
        for (Chain& chain : chains_) chain.owner_ = this;
        const std::size_t count = std::min(THREADS, producers_.size());
        threads_.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            stop();
            throw Error("Kubernetes request threads could not be started");
        }
    }
    ~Ahead() { stop(); }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // The next reply of chain `index`, none once the chain has ended; the
    // chain's failure is thrown in its place. Watches the job's stop request.
    std::optional<T> next(std::size_t index) {
        Chain& chain = chains_[index];
        std::unique_lock lock(mutex_);
        for (;;) {
            if (chain.held_) {
                std::optional<T> value = std::move(chain.held_);
                chain.held_.reset();
                changed_.notify_all();
                return value;
            }
            if (chain.failure_) throw *chain.failure_;
            if (chain.ended_) return std::nullopt;
            lock.unlock();
            cancel::check();
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(30));
        }
    }

private:
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        group_.request();
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    void run() {
        auto scope = group_.enter();
        i18n::with_language(language_, [&] {
            for (;;) {
                const std::size_t index = next_chain_.fetch_add(1);
                if (index >= chains_.size()) return;
                Chain& chain = chains_[index];
                std::optional<Error> failure;
                try {
                    producers_[index](chain);
                } catch (...) {
                    failure = current_error();
                }
                std::lock_guard lock(mutex_);
                chain.ended_ = true;
                if (failure && !stopped_) chain.failure_ = std::move(failure);
                changed_.notify_all();
                if (stopped_) return;
            }
        });
    }

    std::vector<Producer> producers_;
    std::vector<Chain> chains_;
    cancel::Cancellation group_;
    i18n::Language language_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<std::size_t> next_chain_{0};
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

// One resource to list, in walk order; `invalid` marks the place where the
// walk meets a resource name that breaks the name rule.
struct Listing {
    std::string path;  // the group version's path
    std::string group;
    Resource resource;
    std::string api_version;
    bool invalid = false;
};

// The pages of one resource, each read with the token of the one before.
void read_pages(const Cluster& cluster, const Listing& listing, Ahead<json::Value>::Chain& out) {
    std::unordered_set<std::string> used;
    std::string token;
    for (;;) {
        std::string query = "limit=";
        query += PAGE_SIZE;
        if (!token.empty()) {
            query += "&continue=";
            form_encode(token, query);
        }
        json::Value page = cluster.raw<json::Value>(fmt::format("{}/{}?{}", listing.path, listing.resource.name, query));
        token.clear();
        if (page.is_object())
            if (auto metadata = page.find("metadata"); metadata != page.end() && metadata->is_object())
                if (auto next = metadata->find("continue"); next != metadata->end() && next->is_string())
                    token = next->get<std::string>();
        out.push(std::move(page));
        if (token.empty()) return;
        if (token.size() > MAX_TOKEN || used.size() >= MAX_TOKENS || !used.insert(token).second)
            throw Error("Invalid Kubernetes pagination");
    }
}

// Records the objects of one page.
void record_page(json::Value& page, const Listing& listing, Recorder& recorder) {
    auto items = page.find("items");
    if (!page.is_object() || items == page.end() || !items->is_array())
        throw Error("Kubernetes API response has no items");
    for (json::Value& item : *items) {
        cancel::check();
        if (!item.is_object()) throw Error("Invalid Kubernetes item");
        item["kind"] = listing.resource.kind;
        item["apiVersion"] = listing.api_version;
        std::optional<json::Value> cleaned = cleanup(listing.group, listing.resource, std::move(item));
        if (!cleaned) continue;
        if (recorder.recorded() >= MAX_OBJECTS) throw Error("Kubernetes object limit exceeded");
        recorder.record(std::move(*cleaned));
    }
}

// Lists every planned resource, the pages read ahead.
void list_all(const Cluster& cluster, const std::vector<Listing>& plan, Recorder& recorder) {
    std::vector<Ahead<json::Value>::Producer> producers;
    for (const Listing& listing : plan) {
        if (listing.invalid) break;
        producers.push_back([&cluster, &listing](Ahead<json::Value>::Chain& out) { read_pages(cluster, listing, out); });
    }
    Ahead<json::Value> pages(std::move(producers));
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].invalid) throw Error("Invalid Kubernetes resource name");
        while (std::optional<json::Value> page = pages.next(i)) record_page(*page, plan[i], recorder);
    }
}

// Adds the chosen resources of one group version to the plan.
void plan_resources(std::string_view path, std::string_view group, ResourceList list, std::set<std::string>& captured,
                    std::vector<Listing>& plan) {
    std::stable_sort(list.resources.begin(), list.resources.end(),
                     [](const Resource& a, const Resource& b) { return a.name < b.name; });
    const std::string api_version(path.starts_with("/apis/") ? path.substr(6)
                                                             : path.substr(std::string_view("/api/").size()));
    for (Resource& resource : list.resources) {
        if (resource.name.find('/') != std::string::npos || skip_resource(group, resource.name) ||
            !has(resource.verbs, "list") || !has(resource.verbs, "create") || !captured.insert(resource.name).second)
            continue;
        const bool invalid = !identifier(resource.name);
        plan.push_back(Listing{std::string(path), std::string(group), std::move(resource), api_version, invalid});
        if (invalid) return;
    }
}

}  // namespace

bool identifier(std::string_view name) {
    if (name.empty() || name.size() > 253 || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool skip_resource(std::string_view group, std::string_view resource) {
    for (const Skipped& entry : SKIPPED)
        if (entry.group == group)
            return entry.resources.size() == 0 ||
                   std::find(entry.resources.begin(), entry.resources.end(), resource) != entry.resources.end();
    return false;
}

namespace {

// Whether the skip table drops every resource of the group.
bool skip_group(std::string_view group) {
    for (const Skipped& entry : SKIPPED)
        if (entry.group == group) return entry.resources.size() == 0;
    return false;
}

}  // namespace

void capture_resources(const Cluster& cluster, std::string_view path, std::string_view group,
                       std::set<std::string>& captured, Recorder& recorder) {
    cancel::check();
    std::vector<Listing> plan;
    plan_resources(path, group, cluster.raw<ResourceList>(path), captured, plan);
    list_all(cluster, plan, recorder);
}

void walk(const Cluster& cluster, Recorder& recorder, const Unavailable& unavailable) {
    // The group list is read while the core group is listed; a failure of
    // it counts only after the core group's own.
    std::optional<GroupList> list;
    Ahead<bool> groups({[&](Ahead<bool>::Chain&) { list = cluster.raw<GroupList>("/apis"); }});
    {
        std::set<std::string> core;
        capture_resources(cluster, "/api/v1", "", core, recorder);
    }
    cancel::check();
    groups.next(0);
    std::vector<Listing> plan;

    // Every group version to read, checked in reply order first.
    struct Walked {
        std::string group, version_text, path;
        std::set<std::string>* captured;
    };
    std::vector<std::set<std::string>> captured(list->groups.size());
    std::vector<Walked> versions;
    for (std::size_t g = 0; g < list->groups.size(); ++g) {
        const Group& group = list->groups[g];
        auto preferred = split(group.preferred_version.group_version);
        if (!preferred || !identifier(preferred->first) || !identifier(preferred->second))
            throw Error("Invalid Kubernetes API group");
        const std::string name(preferred->first);
        const bool skipped = skip_group(name);
        std::set<std::string> walked;
        std::vector<const Version*> order{&group.preferred_version};
        for (const Version& version : group.versions) order.push_back(&version);
        for (const Version* version : order) {
            if (!walked.insert(version->group_version).second) continue;
            auto parts = split(version->group_version);
            if (!parts || parts->first != name || !identifier(parts->second))
                throw Error("Invalid Kubernetes API version");
            // A group whose every resource is skipped is not even asked for
            // its resources: its server may well be down (metrics-server).
            if (skipped) continue;
            versions.push_back(
                {name, version->group_version, fmt::format("/apis/{}/{}", name, parts->second), &captured[g]});
        }
    }

    std::vector<Ahead<ResourceList>::Producer> producers;
    for (const Walked& version : versions)
        producers.push_back([&cluster, &version](Ahead<ResourceList>::Chain& out) {
            out.push(cluster.raw<ResourceList>(version.path));
        });
    {
        Ahead<ResourceList> discovery(std::move(producers));
        for (std::size_t i = 0; i < versions.size(); ++i) {
            std::optional<ResourceList> resources;
            try {
                resources = discovery.next(i);
            } catch (const Error& error) {
                // An aggregated API that is not ready answers 503; like
                // kubectl, the backup goes on without that group version.
                if (!error.has<ServiceUnavailable>()) throw;
                if (unavailable) unavailable(versions[i].version_text);
                continue;
            }
            plan_resources(versions[i].path, versions[i].group, std::move(*resources), *versions[i].captured, plan);
            if (!plan.empty() && plan.back().invalid) break;
        }
    }
    list_all(cluster, plan, recorder);
}

}  // namespace wick_core::kubernetes
