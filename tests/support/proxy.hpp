// A stand-in HTTP proxy on 127.0.0.1 and the proxy variables of the
// environment pointed at it: it counts every connection made to it and turns
// each away with "502 Bad Gateway", so a client that used it fails at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace tarnwick_test {

class LoopbackProxy {
public:
    LoopbackProxy();
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    int port() const { return port_; }
    // How many connections were made to it so far.
    int connections() const { return connections_.load(); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// http_proxy, https_proxy and all_proxy (both spellings) naming `proxy`, and
// no_proxy unset, for the life of the value.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const LoopbackProxy& proxy);

private:
    std::vector<std::unique_ptr<Env>> set_;
};

}  // namespace tarnwick_test
