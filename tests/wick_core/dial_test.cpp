// Test labels: concurrency
#include "wick_core/dial.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support/net.hpp"
#include "support/support.hpp"
#include "wick_core/dns.hpp"
#include "wick_core/i18n.hpp"
#include "wick_core/retry.hpp"

using namespace std::chrono_literals;
using tarnwick_test::Fd;
using wick_core::Error;
using wick_core::IoKind;
using wick_core::cancel::Cancellation;
using wick_core::cancel::Clock;
using wick_core::cancel::SocketAddress;

namespace cancel = wick_core::cancel;
namespace dns = wick_core::dns;

namespace {

const std::string TIMED_OUT = "Name lookup or connection timed out";

// Only keeps a fault from hanging the test program; how fast things wake is
// a matter for the benchmarks.
constexpr auto DIAL_HANG_GUARD = 60s;
const std::string LOOKUP_PREFIX = "failed to lookup address information: ";

SocketAddress loopback(std::uint16_t port) { return *SocketAddress::parse_ip("127.0.0.1", port); }

// Runs `call` with English texts and gives its error (or none).
template <class F>
std::optional<Error> english_error(F&& call) {
    return wick_core::i18n::with_language(wick_core::i18n::Language::English, [&]() -> std::optional<Error> {
        try {
            call();
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    });
}

IoKind kind_of(const Error& error) {
    auto* io = wick_core::io_cause(error);
    return io ? io->kind() : IoKind::other;
}

// A loopback port nothing listens on (a listener's, closed again).
std::uint16_t closed_port() {
    tarnwick_test::Listener closed;
    return closed.port();
}

bool is_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Waits until no resolver thread is running any more.
bool resolvers_idle(std::chrono::seconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (cancel::resolve::ACTIVE.load() != 0) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A resolver whose lookups hang until released.
class Gate {
public:
    std::vector<SocketAddress> wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return answer_;
    }
    void open(std::vector<SocketAddress> answer = {}) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
    std::vector<SocketAddress> answer_;
};

// Requests a stop of `handle` from another thread after `delay`.
class StopLater {
public:
    StopLater(Cancellation handle, std::chrono::milliseconds delay)
        : thread_([handle, delay] {
              std::this_thread::sleep_for(delay);
              handle.request();
          }) {}
    ~StopLater() { thread_.join(); }

private:
    std::thread thread_;
};

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(Dial, ConnectsAndGivesABlockingStream) {
    tarnwick_test::Listener listener;
    auto stream = cancel::connect_address(loopback(listener.port()), 2s);
    EXPECT_TRUE(is_blocking(stream.fd()));
    EXPECT_TRUE(::fcntl(stream.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(stream.peer(), loopback(listener.port()));
    auto server = listener.accept();
    EXPECT_TRUE(tarnwick_test::round_trip(stream.fd(), server.get()));
    EXPECT_TRUE(tarnwick_test::round_trip(server.get(), stream.fd()));

    // IP literals need no lookup, IPv6 ones without brackets included.
    tarnwick_test::Listener v6(16, true);
    const unsigned active = cancel::resolve::ACTIVE.load();
    auto never = [](const std::string& host, std::uint16_t) -> std::vector<SocketAddress> {
        ADD_FAILURE() << "looked up " << host;
        return {};
    };
    auto dialed = cancel::resolve_and_connect_with("::1", v6.port(), never);
    EXPECT_EQ(cancel::resolve::ACTIVE.load(), active);
    ASSERT_EQ(dialed.addresses.size(), 1u);
    EXPECT_EQ(dialed.addresses[0].to_string(), "[::1]:" + std::to_string(v6.port()));
    EXPECT_TRUE(is_blocking(dialed.stream.fd()));
    auto v6_server = v6.accept();
    EXPECT_TRUE(tarnwick_test::round_trip(dialed.stream.fd(), v6_server.get()));
}

TEST(Dial, RefusedPortIsATransientConnectError) {
    const std::uint16_t port = closed_port();
    auto single = english_error([&] { cancel::connect_address(loopback(port), 2s); });
    ASSERT_TRUE(single);
    EXPECT_EQ(kind_of(*single), IoKind::connection_refused) << single->full();
    EXPECT_TRUE(wick_core::retry::is_transient(*single));

    auto listed = english_error([&] { cancel::connect_addresses({loopback(port)}, Clock::now() + 2s); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(kind_of(*listed), IoKind::connection_refused) << listed->full();
    EXPECT_TRUE(listed->has<wick_core::retry::Transport>());

    // With no time left when the address is due, the budget is what failed.
    auto late = english_error([&] { cancel::connect_addresses({loopback(port)}, Clock::now() - 1ms); });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->full(), TIMED_OUT);
    EXPECT_EQ(kind_of(*late), IoKind::timed_out);
    EXPECT_TRUE(wick_core::retry::is_transient(*late));

    auto none = english_error([&] { cancel::connect_addresses({}, Clock::now() + 2s); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->full(), "Server address not found");
    EXPECT_EQ(kind_of(*none), IoKind::address_not_available);
    EXPECT_TRUE(wick_core::retry::is_transient(*none));
    auto russian = wick_core::i18n::with_language(wick_core::i18n::Language::Russian, [] {
        try {
            cancel::connect_addresses({}, Clock::now() + 2s);
        } catch (const Error& error) {
            return error.full();
        }
        return std::string();
    });
    EXPECT_EQ(russian, "Адрес сервера не найден");
}

TEST(Dial, HangingAddressGetsOnlyItsShare) {
    tarnwick_test::BlackHole hole;
    if (!hole.ready()) GTEST_SKIP() << "connects to a full accept queue do not hang here";
    tarnwick_test::Listener live;

    const auto start = Clock::now();
    auto stream = cancel::connect_addresses({loopback(hole.port()), loopback(live.port()), loopback(live.port())},
                                            start + 3s);
    const auto elapsed = Clock::now() - start;
    // Had the dead address been given the whole budget, the live one would
    // never have been reached.
    EXPECT_EQ(stream.peer().port(), live.port());
    // It was tried, for its third of the budget.
    EXPECT_GE(elapsed, 900ms);

    // Only dead addresses: the budget runs out.
    auto error = english_error([&] {
        cancel::connect_addresses({loopback(hole.port()), loopback(hole.port())}, Clock::now() + 400ms);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->full(), TIMED_OUT);
    EXPECT_TRUE(wick_core::retry::is_transient(*error));
}

TEST(Dial, StopEndsAHangingConnect) {
    tarnwick_test::BlackHole hole;
    if (!hole.ready()) GTEST_SKIP() << "connects to a full accept queue do not hang here";

    for (bool single : {true, false}) {
        Cancellation handle;
        auto scope = handle.enter();
        StopLater stopper(handle, 100ms);
        // Without the stop the dial would end by its time-out, not as stopped.
        auto error = english_error([&] {
            if (single)
                cancel::connect_address(loopback(hole.port()), 10s);
            else
                cancel::connect_addresses({loopback(hole.port())}, Clock::now() + 10s);
        });
        ASSERT_TRUE(error);
        EXPECT_TRUE(cancel::is_cancelled(*error));
        // connect_address reports the stop as an I/O error.
        EXPECT_EQ(wick_core::io_cause(*error) != nullptr, single);
    }

    // Already stopped: nothing is dialled or looked up.
    Cancellation stopped;
    stopped.request();
    auto scope = stopped.enter();
    auto never = [](const std::string&, std::uint16_t) -> std::vector<SocketAddress> {
        ADD_FAILURE() << "looked up under a stopped handle";
        return {};
    };
    EXPECT_TRUE(cancel::is_cancelled(*english_error([&] { cancel::resolve_and_connect_with("x.tarnwick.test", 1, never); })));
    auto io = english_error([&] { cancel::connect_address(loopback(1), 1s); });
    EXPECT_TRUE(cancel::is_cancelled(*io));
    EXPECT_EQ(kind_of(*io), IoKind::other);
}

TEST(DialLookup, ResolverAnswersAndErrors) {
    ASSERT_TRUE(resolvers_idle());
    tarnwick_test::Listener live;
    const std::uint16_t refused = closed_port();
    std::string seen_thread;
    auto resolver = [&](const std::string& host, std::uint16_t port) {
        seen_thread = thread_name();
        EXPECT_EQ(host, "pool.tarnwick.test");
        return std::vector<SocketAddress>{loopback(refused), loopback(port)};
    };
    auto dialed = cancel::resolve_and_connect_with("pool.tarnwick.test", live.port(), resolver);
    EXPECT_EQ(seen_thread, "tarnwick-dns");
    EXPECT_EQ(dialed.stream.peer().port(), live.port());
    ASSERT_EQ(dialed.addresses.size(), 2u);
    EXPECT_EQ(dialed.addresses[0], loopback(refused));

    auto empty = english_error([] {
        cancel::resolve_and_connect_with("empty.tarnwick.test", 21,
                                         [](const std::string&, std::uint16_t) { return std::vector<SocketAddress>{}; });
    });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->full(), "Server address not found");
    EXPECT_TRUE(wick_core::retry::is_transient(*empty));

    // A resolver error comes back unchanged.
    auto failed = english_error([] {
        cancel::resolve_and_connect_with("bad.tarnwick.test", 21,
                                         [](const std::string&, std::uint16_t) -> std::vector<SocketAddress> {
                                             throw Error("no such project host");
                                         });
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->full(), "no such project host");
    EXPECT_FALSE(wick_core::retry::is_transient(*failed));
    EXPECT_TRUE(resolvers_idle());
}

TEST(DialLookup, StoppedWaitLeavesTheLookupItsSlotUntilItReturns) {
    ASSERT_TRUE(resolvers_idle());
    auto gate = std::make_shared<Gate>();
    auto resolver = [gate](const std::string&, std::uint16_t) { return gate->wait(); };

    Cancellation handle;
    auto scope = handle.enter();
    std::thread stopper([&] {
        gate->wait_for_waiting(1);
        std::this_thread::sleep_for(50ms);
        handle.request();
    });
    // The lookup answers only after the dial returned: without the stop the
    // wait would have run into the budget.
    auto error = english_error([&] { cancel::resolve_and_connect_with("slow.tarnwick.test", 21, resolver); });
    stopper.join();
    ASSERT_TRUE(error);
    EXPECT_TRUE(cancel::is_cancelled(*error));
    EXPECT_EQ(cancel::resolve::ACTIVE.load(), 1u);

    gate->open();
    EXPECT_TRUE(resolvers_idle(5s));
}

TEST(DialLookup, FifthLookupFailsAtOnceUntilASlotIsFree) {
    ASSERT_TRUE(resolvers_idle());
    auto gate = std::make_shared<Gate>();
    tarnwick_test::Listener live;
    auto resolver = [gate](const std::string&, std::uint16_t) { return gate->wait(); };
    std::vector<std::future<std::optional<Error>>> hanging;
    for (int i = 0; i < 4; ++i)
        hanging.push_back(std::async(std::launch::async, [&] {
            return english_error([&] { cancel::resolve_and_connect_with("busy.tarnwick.test", live.port(), resolver); });
        }));
    ASSERT_TRUE(gate->wait_for_waiting(4));

    const auto start = Clock::now();
    auto fifth = english_error([&] { cancel::resolve_and_connect_with("fifth.tarnwick.test", 21, resolver); });
    // It did not wait for a slot (which would have used up the budget).
    EXPECT_LT(Clock::now() - start, cancel::DIAL_BUDGET / 2);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->full(), TIMED_OUT);
    EXPECT_TRUE(wick_core::retry::is_transient(*fifth));

    gate->open({loopback(live.port())});
    for (auto& dial : hanging) EXPECT_FALSE(dial.get());
    ASSERT_TRUE(resolvers_idle(5s));
    auto again = cancel::resolve_and_connect_with("again.tarnwick.test", live.port(), resolver);
    EXPECT_EQ(again.stream.peer().port(), live.port());
}

TEST(DnsResolve, LiteralsAndInvalidNames) {
    auto addresses = dns::resolve("127.0.0.1", 2121);
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].to_string(), "127.0.0.1:2121");
    auto v6 = dns::resolve("::1", 22);
    ASSERT_FALSE(v6.empty());
    EXPECT_EQ(v6[0].to_string(), "[::1]:22");

    auto nul = english_error([] { dns::resolve(std::string_view("a\0b", 3), 21); });
    ASSERT_TRUE(nul);
    EXPECT_EQ(kind_of(*nul), IoKind::invalid_input);

    auto pair = cancel::connect("127.0.0.1", 8022);
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_EQ(pair[0].port(), 8022);
}

TEST(SocketDeadline, FiringShutsTheSocketDown) {
    // Already passed, and passing while a read is blocked.
    for (std::chrono::milliseconds offset : {-1000ms, 150ms}) {
        auto pair = tarnwick_test::connected_pair();
        auto reader = std::async(std::launch::async, [&] { return tarnwick_test::blocking_recv(pair.client.get()); });
        {
            cancel::SocketDeadline deadline(cancel::duplicate_socket(pair.client.get()), Clock::now() + offset);
            ASSERT_TRUE(tarnwick_test::wakes(reader, pair.client.get())) << "the blocked read did not wake";
        }
        EXPECT_LE(reader.get(), 0);
        EXPECT_FALSE(tarnwick_test::round_trip(pair.server.get(), pair.client.get()));
    }
}

TEST(SocketDeadline, DroppedDeadlineLeavesTheSocketUsable) {
    auto pair = tarnwick_test::connected_pair();
    {
        // Dropping them does not wait for their deadlines.
        cancel::SocketDeadline deadline(cancel::duplicate_socket(pair.client.get()), Clock::now() + 1h);
        cancel::SocketDeadline far(cancel::duplicate_socket(pair.client.get()), Clock::time_point::max());
    }
    EXPECT_TRUE(tarnwick_test::round_trip(pair.client.get(), pair.server.get()));
    EXPECT_TRUE(tarnwick_test::round_trip(pair.server.get(), pair.client.get()));
}

TEST(SocketWatch, RegistrationFollowsTheCurrentHandle) {
    auto pair = tarnwick_test::connected_pair();
    EXPECT_FALSE(cancel::SocketWatch::register_socket(pair.client.get()));

    Cancellation stopped;
    stopped.request();
    {
        auto scope = stopped.enter();
        auto error = english_error([&] { cancel::SocketWatch::register_socket(pair.client.get()); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(cancel::is_cancelled(*error));
        EXPECT_EQ(kind_of(*error), IoKind::other);
    }

    Cancellation finished;
    finished.finalize();
    {
        auto scope = finished.enter();
        EXPECT_TRUE(cancel::SocketWatch::register_socket(pair.client.get()));
    }
    EXPECT_TRUE(tarnwick_test::round_trip(pair.client.get(), pair.server.get()));

    auto bad = english_error([] {
        Cancellation handle;
        auto scope = handle.enter();
        cancel::SocketWatch::register_socket(-1);
    });
    ASSERT_TRUE(bad);
    EXPECT_TRUE(wick_core::io_cause(*bad));
}

TEST(SocketWatch, StopShutsDownOnlyWatchedSockets) {
    Cancellation handle;
    auto scope = handle.enter();

    // A watch that ended (and a descriptor number used again afterwards)
    // is out of reach of the stop.
    {
        auto old_pair = tarnwick_test::connected_pair();
        auto watch = cancel::SocketWatch::register_socket(old_pair.client.get());
        ASSERT_TRUE(watch);
    }
    auto unwatched = tarnwick_test::connected_pair();

    auto watched = tarnwick_test::connected_pair();
    auto stream = cancel::TcpStream(watched.client.release(), SocketAddress());
    auto watch = cancel::SocketWatch::register_socket(stream);
    ASSERT_TRUE(watch);
    auto reader = std::async(std::launch::async, [&] { return tarnwick_test::blocking_recv(stream.fd()); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(handle.request());
    ASSERT_TRUE(tarnwick_test::wakes(reader, stream.fd())) << "the blocked read did not wake";
    EXPECT_LE(reader.get(), 0);

    EXPECT_TRUE(tarnwick_test::round_trip(unwatched.client.get(), unwatched.server.get()));
    EXPECT_TRUE(tarnwick_test::round_trip(unwatched.server.get(), unwatched.client.get()));
}

#ifdef __linux__

namespace {

// Set in the child process that runs a test in a private network; names its
// replacement for /etc/resolv.conf.
constexpr const char* PRIVATE_NETWORK = "TARNWICK_TEST_PRIVATE_NETWORK";

// Moves the calling thread (the child's only one that matters: every thread
// the test starts afterwards inherits this) into private mount and network
// namespaces: the network has nothing but a loopback interface, and
// /etc/resolv.conf is `resolv_conf`. Gives a reason when the system refuses.
std::string enter_private_network(const std::string& resolv_conf) {
    auto why = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return why("unshare");
    // Nothing mounted below may leak into the system's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("private mounts");
    Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return why("loopback flags");
    request.ifr_flags |= IFF_UP;
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return why("loopback up");
    const std::string wanted = tarnwick_test::read_file(resolv_conf);
    if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return why("bind mount");
    if (tarnwick_test::read_file("/etc/resolv.conf") != wanted) return "the replaced resolver configuration is not visible";
    return {};
}

// Runs the current test's `body` in a child process of this program that
// first enters a private network (above), so that this program's own mount
// and network namespaces are never touched. The parent reports the child's
// failures and skips.
void in_private_network(const std::string& resolv_conf, const std::function<void()>& body) {
    if (const char* file = std::getenv(PRIVATE_NETWORK)) {
        const std::string refused = enter_private_network(file);
        if (!refused.empty()) GTEST_SKIP() << "private network refused (" << refused << ")";
        body();
        return;
    }
    tarnwick_test::TempDir dir;
    const auto file = dir.path() / "resolv.conf";
    tarnwick_test::write_file(file, resolv_conf);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string output;
    const int status = tarnwick_test::run(std::string(PRIVATE_NETWORK) + "='" + file.string() + "' '" + self +
                                              "' --gtest_color=no --gtest_filter='" + test->test_suite_name() + "." +
                                              test->name() + "'",
                                          &output);
    if (status == 0 && output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A name server on 127.0.0.1:53 (UDP) for names under tarnwick.test: names
// starting with "hang" get no answer until `release` (then NXDOMAIN), names
// starting with "servfail" get SERVFAIL, every other name NXDOMAIN.
class FakeNameServer {
public:
    FakeNameServer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~FakeNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    // Queries left unanswered so far.
    int held() const { return held_count_; }
    // Answers the held queries, and every later one at once.
    void release() { released_ = true; }

private:
    struct Query {
        std::vector<unsigned char> packet;  // header and question
        sockaddr_storage from{};
        socklen_t from_length = 0;
    };

    void answer(Query& query, unsigned rcode) {
        auto& packet = query.packet;
        packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // response, same opcode and RD
        packet[3] = static_cast<unsigned char>(0x80 | rcode);               // recursion available
        std::memset(packet.data() + 6, 0, 6);                               // no answer, authority, extra
        ::sendto(socket_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&query.from),
                 query.from_length);
    }

    void serve() {
        std::vector<Query> held;
        while (!stop_) {
            if (released_) {
                for (auto& query : held) answer(query, 3);
                held.clear();
            }
            pollfd entry{socket_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) != 1) continue;
            Query query;
            query.packet.resize(1500);
            query.from_length = sizeof query.from;
            const auto n = ::recvfrom(socket_.get(), query.packet.data(), query.packet.size(), 0,
                                      reinterpret_cast<sockaddr*>(&query.from), &query.from_length);
            if (n < 12) continue;
            // The first label of the question, and the end of the question.
            std::size_t at = 12;
            const auto& packet = query.packet;
            std::string first(reinterpret_cast<const char*>(packet.data() + at + 1),
                              std::min<std::size_t>(packet[at], static_cast<std::size_t>(n) - at - 1));
            while (at < static_cast<std::size_t>(n) && packet[at] != 0) at += packet[at] + 1;
            at += 5;  // the root label, type and class
            if (at > static_cast<std::size_t>(n)) continue;
            query.packet.resize(at);
            if (first.rfind("hang", 0) == 0 && !released_) {
                held.push_back(std::move(query));
                held_count_ = static_cast<int>(held.size());
                continue;
            }
            answer(query, first.rfind("servfail", 0) == 0 ? 2 : 3);
        }
    }

    Fd socket_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> held_count_{0};
    std::thread thread_;
};

// The system's resolver asks only the fake name server, and waits for it far
// longer than a dial's budget.
const std::string RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

// Runs `body` in a private network whose resolver asks a fake name server;
// skips the test where the system refuses private namespaces.
void with_fake_name_server(const std::function<void(FakeNameServer&)>& body) {
    in_private_network(RESOLV_CONF, [&] {
        ASSERT_TRUE(resolvers_idle());
        FakeNameServer server;
        ASSERT_TRUE(server.bound());
        body(server);
        server.release();
        EXPECT_TRUE(resolvers_idle());
    });
}

bool wait_until(const std::function<bool()>& condition) {
    const auto end = Clock::now() + DIAL_HANG_GUARD;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(DnsResolve, FailuresOfTheSystemResolver) {
    with_fake_name_server([](FakeNameServer&) {
        auto again = english_error([] { dns::resolve("servfail.tarnwick.test", 21); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->full(), LOOKUP_PREFIX + gai_strerror(EAI_AGAIN));
        EXPECT_EQ(kind_of(*again), IoKind::other);
        EXPECT_TRUE(wick_core::retry::is_transient(*again));

        auto missing = english_error([] { dns::resolve("missing.tarnwick.test", 21); });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->full(), LOOKUP_PREFIX + gai_strerror(EAI_NONAME));
        EXPECT_FALSE(wick_core::retry::is_transient(*missing));

        // The same lookup through the dial: the resolver's error unchanged.
        auto dialed = english_error([] { cancel::resolve_and_connect_with("missing.tarnwick.test", 21, dns::resolve); });
        ASSERT_TRUE(dialed);
        EXPECT_EQ(dialed->full(), missing->full());

        // The host-and-port lookup reports it without marking it transient.
        auto plain = english_error([] { cancel::connect("servfail.tarnwick.test", 21); });
        ASSERT_TRUE(plain);
        EXPECT_TRUE(plain->full().rfind(LOOKUP_PREFIX, 0) == 0) << plain->full();
        EXPECT_FALSE(wick_core::retry::is_transient(*plain));
    });
}

TEST(DnsResolve, StopEndsAHangingSystemLookup) {
    with_fake_name_server([](FakeNameServer& server) {
        Cancellation handle;
        auto scope = handle.enter();
        std::thread stopper([&] {
            // Stopped once the system's lookup hangs on the name server.
            EXPECT_TRUE(wait_until([&] { return server.held() > 0; }));
            handle.request();
        });
        auto error = english_error([] { cancel::resolve_and_connect_with("hang.tarnwick.test", 21, dns::resolve); });
        stopper.join();
        // Had the wait not watched for the stop, it would have run into the
        // budget (the name server answers only when released, below).
        ASSERT_TRUE(error);
        EXPECT_TRUE(cancel::is_cancelled(*error)) << error->full();
        // The lookup itself goes on, holding its slot, until the system returns.
        EXPECT_EQ(cancel::resolve::ACTIVE.load(), 1u);
    });
}

TEST(DnsResolve, FifthHangingLookupFailsAtOnce) {
    with_fake_name_server([](FakeNameServer& server) {
        std::vector<std::future<std::optional<Error>>> hanging;
        for (int i = 0; i < 4; ++i)
            hanging.push_back(std::async(std::launch::async, [i] {
                return english_error([i] {
                    cancel::resolve_and_connect_with("hang" + std::to_string(i) + ".tarnwick.test", 21, dns::resolve);
                });
            }));
        ASSERT_TRUE(wait_until([] { return cancel::resolve::ACTIVE.load() == 4; }));

        const auto start = Clock::now();
        auto fifth = english_error([] { cancel::resolve_and_connect_with("hang5.tarnwick.test", 21, dns::resolve); });
        // It did not wait for a slot (which would have used up the budget).
        EXPECT_LT(Clock::now() - start, cancel::DIAL_BUDGET / 2);
        ASSERT_TRUE(fifth);
        EXPECT_EQ(fifth->full(), TIMED_OUT);
        EXPECT_TRUE(wick_core::retry::is_transient(*fifth));
        EXPECT_LE(cancel::resolve::ACTIVE.load(), 4u);

        // The four get the name server's answer once it comes.
        server.release();
        for (auto& dial : hanging) {
            auto error = dial.get();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->full(), LOOKUP_PREFIX + gai_strerror(EAI_NONAME));
        }
        ASSERT_TRUE(resolvers_idle());
        auto again = english_error([] { cancel::resolve_and_connect_with("again.tarnwick.test", 21, dns::resolve); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->full(), LOOKUP_PREFIX + gai_strerror(EAI_NONAME));
    });
}

#endif
