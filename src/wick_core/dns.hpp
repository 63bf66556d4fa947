// Socket addresses and the system's name lookup for stream sockets.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/error.hpp"

namespace wick_core::dns {

// An IPv4 or IPv6 socket address (with port, and for IPv6 the flow
// information and scope id), held as the system's own structure.
class SocketAddress {
public:
    // An empty address (family AF_UNSPEC).
    SocketAddress() = default;
    static SocketAddress v4(const in_addr& address, std::uint16_t port);
    static SocketAddress v6(const in6_addr& address, std::uint16_t port, std::uint32_t flowinfo = 0,
                            std::uint32_t scope_id = 0);
    // The address in `address` when it is IPv4 or IPv6 and `length` fits it.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
    // An IPv4 or (bracket-free) IPv6 literal with `port`; none for other text.
    static std::optional<SocketAddress> parse_ip(std::string_view host, std::uint16_t port);

    int family() const noexcept { return storage_.ss_family; }
    bool is_v4() const noexcept { return family() == AF_INET; }
    bool is_v6() const noexcept { return family() == AF_INET6; }
    std::uint16_t port() const noexcept;
    void set_port(std::uint16_t port) noexcept;
    std::uint32_t flowinfo() const noexcept;
    std::uint32_t scope_id() const noexcept;
    // The address alone ("127.0.0.1", "::1").
    std::string ip() const;
    // "127.0.0.1:21" or "[::1]:21".
    std::string to_string() const;

    const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t size() const noexcept;

    bool operator==(const SocketAddress& other) const noexcept;

private:
    sockaddr_storage storage_{};
};

// Looks `host` up with the system resolver (any address family, stream
// sockets) and gives every IPv4 and IPv6 address with `port`, in the
// resolver's order; the list may be empty. A temporary failure of the lookup
// is transient; other lookup failures are not.
std::vector<SocketAddress> resolve(std::string_view host, std::uint16_t port);

// The error for a failed getaddrinfo call: `code` is its result, `saved_errno`
// the errno right after it (used for EAI_SYSTEM). Not transient.
Error lookup_error(int code, int saved_errno);

// The addresses of a getaddrinfo answer, with `port` set on each.
std::vector<SocketAddress> collect(const addrinfo* list, std::uint16_t port);

}  // namespace wick_core::dns
