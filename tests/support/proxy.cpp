/*
 * Runs a tiny HTTP server on its own thread that counts each client and sends it away with a fixed
 * 502 answer without reading the request. The constructor binds and listens before the thread
 * starts, so the port is known and usable as soon as the object exists. The thread and its owner
 * share the atomic counter and stop flag, and the destructor sets the flag, wakes the thread and
 * joins it. The environment helper then points the proxy variables at that port.
 */
#include "support/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick_test {

LoopbackProxy::LoopbackProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, which `getsockname` reads back.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener_);
        // A throwing constructor gets no destructor call, hence the close by hand just before.
        throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Checked before the result of `accept4`, because the shutdown in the destructor makes
            // that call fail and `continue` would loop again. A client that arrives while stopping
            // is not counted.
            if (stopping_.load()) {
                if (client >= 0) ::close(client);
                return;
            }
            if (client < 0) continue;
            // Counted before the answer is sent, so a client that has seen the 502 is already in
            // `connections()`.
            ++connections_;
            constexpr std::string_view answer =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    });
}

LoopbackProxy::~LoopbackProxy() {
    // Set before the shutdown, so the woken thread finds it true and returns.
    stopping_ = true;
    // Wakes the accepting thread: shutting the listener down ends its wait.
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the close, so the descriptor number is not released while the thread may still
    // use it.
    thread_.join();
    ::close(listener_);
}

ProxyEnvironment::ProxyEnvironment(const LoopbackProxy& proxy) {
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        set_.push_back(std::make_unique<Env>(name, address));
    // An exemption list inherited from the caller could let clients go round the proxy.
    for (const char* name : {"no_proxy", "NO_PROXY"}) set_.push_back(std::make_unique<Env>(name, std::nullopt));
}

}  // namespace tarnwick_test
