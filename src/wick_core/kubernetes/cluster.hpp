// Access to a cluster through the `kubectl` program only: every API read is
// one run of `kubectl get --raw <path>` whose standard output is the JSON
// reply. Reaching and authenticating to the API server is left to kubectl and
// the kubeconfig it is given; nothing secret goes on its command line.
//
// A Kubernetes project's source description keeps the three settings: the
// kubeconfig file in `root`, the context in `username`, the kubectl program in
// `host`.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "wick_core/error.hpp"
#include "wick_core/json.hpp"
#include "wick_core/kubernetes/buffer.hpp"
#include "wick_core/source/config.hpp"

namespace wick_core::kubernetes {

// Time limit of one request, counted from just after kubectl started.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{60};
// The largest reply accepted (128 MiB).
inline constexpr std::size_t MAX_REPLY = 134'217'728;

// A reply read as `T`: a free-form JSON value, or a record with a static
// `from_json`. Failures read "Invalid Kubernetes API response: " followed by
// the JSON reader's description.
template <class T>
T read_reply(std::string_view text) {
    try {
        if constexpr (std::is_same_v<T, json::Value>)
            return json::parse(text);
        else
            return json::read(text, [](const json::Value& value) { return T::from_json(value); });
    } catch (Error& error) {
        throw std::move(error).context("Invalid Kubernetes API response");
    }
}

// A request the API server answered with 503, as it does for an API group
// whose server (an aggregated API such as metrics-server) is not ready. Its
// text is that of any failed request.
class ServiceUnavailable final : public Cause {
public:
    explicit ServiceUnavailable(std::string label) : label_(std::move(label)) {}
    std::string message() const override;
    const std::string& label() const { return label_; }

private:
    std::string label_;
};

// How kubectl is run for one project. A short-lived value: one backup, one
// connection test or one validation.
class Cluster {
public:
    // Checks, in this order: the kubeconfig is an absolute path of an existing
    // regular file (a link to one counts); the context holds a character that
    // is not white space and no control character (below U+0020, U+007F to
    // U+009F) and is kept exactly as entered; a given kubectl path is absolute
    // and names an existing regular file, an empty one becomes the first of
    // "/usr/local/bin/kubectl" that exists, else the bare name "kubectl",
    // looked up on PATH when a request runs. Throws the first rule's message,
    // one text holding both languages. Nothing is run or read.
    explicit Cluster(const source::SourceConfig& config);

    const std::string& kubeconfig() const { return kubeconfig_; }
    const std::string& context() const { return context_; }
    const std::string& program() const { return program_; }

    // Reads `path` (with its query) and parses the reply as `T`. Blocks the
    // calling thread for the whole request; stop requests of the thread's
    // job are seen within about 30 ms. Error texts name the path without its
    // query.
    template <class T>
    T raw(std::string_view path) const {
        ZeroingBuffer reply = fetch(path, REQUEST_DEADLINE);
        return read_reply<T>(reply.view());
    }

    // The reply bytes of one request under `deadline`. Throws "Could not
    // start kubectl" (over the system error), the stop error, "Kubernetes API
    // timeout: <label>", "Kubernetes response reader failed", the read error,
    // "Kubernetes response size limit exceeded: <label>" (before the exit
    // status is looked at) or "Kubernetes API request failed: <label>" (over
    // a `ServiceUnavailable` cause when kubectl reports a 503). When
    // it gives up early, kubectl's whole process group is killed and the
    // reader thread is woken and joined: nothing outlives the call.
    ZeroingBuffer fetch(std::string_view path, std::chrono::milliseconds deadline) const;

private:
    std::string kubeconfig_;
    std::string context_;
    std::string program_;
};

// The checks of the Cluster constructor alone; throws the first rule's
// message.
void validate(const source::SourceConfig& config);

}  // namespace wick_core::kubernetes
