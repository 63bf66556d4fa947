/*
 * Wraps the system's socket address structures in one value type and turns getaddrinfo answers
 * into lists of it. Each address lives in zeroed storage large enough for either family, and the
 * family field decides how the accessors read it. A lookup runs getaddrinfo, translates a failure
 * into an I/O error, or copies the usable entries out before the system's list is freed.
 */
#include "wick_core/dns.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "wick_core/retry.hpp"

namespace wick_core::dns {

namespace {

constexpr socklen_t MAX_ADDRESS_LENGTH = 128;

const sockaddr_in& as_v4(const sockaddr_storage& storage) {
    return *reinterpret_cast<const sockaddr_in*>(&storage);
}
const sockaddr_in6& as_v6(const sockaddr_storage& storage) {
    return *reinterpret_cast<const sockaddr_in6*>(&storage);
}

}  // namespace

// Fills a typed structure and copies it over the start of the zeroed storage. The port is kept in
// network byte order, so `port` and `set_port` convert on each access.
SocketAddress SocketAddress::v4(const in_addr& address, std::uint16_t port) {
    SocketAddress out;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr = address;
    std::memcpy(&out.storage_, &v4, sizeof v4);
    return out;
}

SocketAddress SocketAddress::v6(const in6_addr& address, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
    SocketAddress out;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_flowinfo = flowinfo;
    v6.sin6_scope_id = scope_id;
    v6.sin6_addr = address;
    std::memcpy(&out.storage_, &v6, sizeof v6);
    return out;
}

// The length is checked before the copy, so a truncated structure is refused rather than read past
// its end: an AF_INET6 address that comes with the length of a sockaddr_in gives none. Other
// families, such as Unix sockets, give none too.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    SocketAddress out;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.storage_, address, sizeof(sockaddr_in));
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&out.storage_, address, sizeof(sockaddr_in6));
        return out;
    }
    return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view host, std::uint16_t port) {
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(host);
    in_addr ipv4{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) return SocketAddress::v4(ipv4, port);
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) return SocketAddress::v6(ipv6, port);
    return std::nullopt;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (is_v4()) return ntohs(as_v4(storage_).sin_port);
    if (is_v6()) return ntohs(as_v6(storage_).sin6_port);
    return 0;
}

// Does nothing on an empty address, which has no port field to set; `port` gives 0 for it.
void SocketAddress::set_port(std::uint16_t port) noexcept {
    if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
    if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::uint32_t SocketAddress::flowinfo() const noexcept { return is_v6() ? as_v6(storage_).sin6_flowinfo : 0; }

std::uint32_t SocketAddress::scope_id() const noexcept { return is_v6() ? as_v6(storage_).sin6_scope_id : 0; }

std::string SocketAddress::ip() const {
    // INET6_ADDRSTRLEN has room for the longest text of either family. The buffer starts zeroed,
    // so an empty address yields an empty string.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (is_v4()) inet_ntop(AF_INET, &as_v4(storage_).sin_addr, buffer, sizeof buffer);
    if (is_v6()) inet_ntop(AF_INET6, &as_v6(storage_).sin6_addr, buffer, sizeof buffer);
    return buffer;
}

std::string SocketAddress::to_string() const {
    // The brackets separate the colons of an IPv6 address from the one before the port.
    if (is_v6()) return "[" + ip() + "]:" + std::to_string(port());
    return ip() + ":" + std::to_string(port());
}

socklen_t SocketAddress::size() const noexcept {
    if (is_v4()) return sizeof(sockaddr_in);
    if (is_v6()) return sizeof(sockaddr_in6);
    return 0;
}

// Compares field by field instead of the raw storage, so padding bytes have no say. For IPv6 the
// flow information and scope id count as well: the same link-local address on two interfaces is
// unequal.
bool SocketAddress::operator==(const SocketAddress& other) const noexcept {
    if (family() != other.family()) return false;
    if (is_v4())
        return as_v4(storage_).sin_port == as_v4(other.storage_).sin_port &&
               as_v4(storage_).sin_addr.s_addr == as_v4(other.storage_).sin_addr.s_addr;
    if (is_v6()) {
        const auto& a = as_v6(storage_);
        const auto& b = as_v6(other.storage_);
        return a.sin6_port == b.sin6_port && a.sin6_flowinfo == b.sin6_flowinfo &&
               a.sin6_scope_id == b.sin6_scope_id && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    // Reached when both have the same family but neither IPv4 nor IPv6, so two empty addresses are
    // equal.
    return true;
}

Error lookup_error(int code, int saved_errno) {
    // EAI_SYSTEM means the real reason is in errno; other codes have their own text from
    // gai_strerror.
    if (code == EAI_SYSTEM) return os_error(saved_errno);
    return io_error(IoKind::other, std::string("failed to lookup address information: ") + gai_strerror(code));
}

std::vector<SocketAddress> collect(const addrinfo* list, std::uint16_t port) {
    std::vector<SocketAddress> out;
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        // Entries without a usable address are skipped, not treated as errors, so the result can
        // be shorter than the list or empty. Order and duplicates are kept.
        if (!entry->ai_addr || entry->ai_addrlen == 0 || entry->ai_addrlen > MAX_ADDRESS_LENGTH) continue;
        auto address = SocketAddress::from_sockaddr(entry->ai_addr, entry->ai_addrlen);
        if (!address) continue;
        // Needed because `resolve` passes no service name, which leaves the port in the answer
        // unset.
        address->set_port(port);
        out.push_back(*address);
    }
    return out;
}

std::vector<SocketAddress> resolve(std::string_view host, std::uint16_t port) {
    if (host.find('\0') != std::string_view::npos)
        throw io_error(IoKind::invalid_input, "host name contains a NUL byte");
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets alone keeps the system from listing the same address once per
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    errno = 0;
    const int code = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    const int saved_errno = errno;
    if (code != 0) {
        Error error = lookup_error(code, saved_errno);
        // Only a temporary failure of the resolver is worth another attempt.
        if (code == EAI_AGAIN) throw retry::transport(std::move(error));
        throw error;
    }
    // Frees the system's list even if `collect` throws; the addresses returned are copies and do
    // not point into it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
    return collect(list.get(), port);
}

}  // namespace wick_core::dns
