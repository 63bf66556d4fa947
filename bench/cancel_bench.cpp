// How soon a stop request reaches the places where a job waits: a registered
// socket blocked in recv on loopback, a sliced sleep, and the wait for a name
// lookup that hangs. Each iteration times the span from the request on one
// thread to the moment the waiting thread is running again.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "wick_core/cancel.hpp"
#include "wick_core/dial.hpp"

namespace cancel = wick_core::cancel;
using cancel::Cancellation;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Both ends of one connection on 127.0.0.1.
struct LoopbackPair {
    int client = -1;
    int server = -1;
    LoopbackPair() {
        // The listener lives only until accept has returned; the accepted socket is a descriptor
        // of its own and stays open after the listener is closed.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero, so bind lets the kernel pick a free one and getsockname writes
        // it back into `address` for the connect. `length` must hold the buffer's size on entry.
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // One thread can play both ends: the kernel completes the connection into the listen
        // backlog, so connect returns before accept is called.
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(client);
        ::close(server);
    }
};

// With UseManualTime only the span set here counts, which keeps building the sockets, starting
// threads and settling sleeps out of the figure.
void record(benchmark::State& state, Clock::time_point requested, Clock::time_point woke) {
    state.SetIterationTime(std::chrono::duration<double>(woke - requested).count());
}

void StopWakesARegisteredSocket(benchmark::State& state) {
    for (auto _ : state) {
        LoopbackPair pair;
        Cancellation handle;
        // The reader blocks on the original descriptor while the handle holds a duplicate. Closing
        // a duplicate alone would not wake recv, so the stop has to act on the connection both
        // share.
        auto socket = std::make_shared<cancel::SharedSocket>(cancel::duplicate_socket(pair.client));
        handle.register_socket(socket);
        auto woke = std::async(std::launch::async, [&] {
            char byte;
            (void)::recv(pair.client, &byte, 1, 0);
            return Clock::now();
        });
        std::this_thread::sleep_for(2ms);  // let the reader block
        const auto requested = Clock::now();
        handle.request();
        record(state, requested, woke.get());
    }
}
// The count is fixed because the library would otherwise repeat until enough measured time adds
// up, and each iteration measures microseconds but sleeps for 2 ms.
BENCHMARK(StopWakesARegisteredSocket)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void StopEndsASleep(benchmark::State& state) {
    for (auto _ : state) {
        Cancellation handle;
        auto woke = std::async(std::launch::async, [&] {
            // The sleep below is passed no handle; the scope entered on this same thread is what
            // ties it to the request.
            auto scope = handle.enter();
            try {
                cancel::sleep(std::chrono::hours(1));
            } catch (const wick_core::Error&) {
            }
            return Clock::now();
        });
        std::this_thread::sleep_for(3ms);
        const auto requested = Clock::now();
        handle.request();
        record(state, requested, woke.get());
    }
}
BENCHMARK(StopEndsASleep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A lookup that hangs until released.
class Gate {
public:
    // Counts the caller in before blocking, so `wait_for_waiting` can tell that a lookup is under
    // way. Neither `waiting_` nor `open_` is ever reset, so a gate serves one iteration.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_for_waiting() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

void StopEndsTheWaitForAHangingLookup(benchmark::State& state) {
    for (auto _ : state) {
        auto gate = std::make_shared<Gate>();
        // The resolver holds the gate by value, which keeps it alive for a lookup that outlasts
        // the call that started it.
        auto resolver = [gate](const std::string&, std::uint16_t) {
            gate->wait();
            return std::vector<cancel::SocketAddress>{};
        };
        Cancellation handle;
        auto woke = std::async(std::launch::async, [&] {
            auto scope = handle.enter();
            try {
                cancel::resolve_and_connect_with("hang.tarnwick.test", 21, resolver);
            } catch (const wick_core::Error&) {
            }
            return Clock::now();
        });
        // The gate proves that the lookup has begun; the short sleep after it gives the calling
        // thread time to block as well.
        gate->wait_for_waiting();
        std::this_thread::sleep_for(3ms);
        const auto requested = Clock::now();
        handle.request();
        record(state, requested, woke.get());
        // Opened only after the time is recorded, so the lookup hangs for the whole measurement.
        // Waiting for the active count to reach zero keeps it from running into the next
        // iteration.
        gate->open();
        while (cancel::resolve::ACTIVE.load() != 0) std::this_thread::sleep_for(1ms);
    }
}
BENCHMARK(StopEndsTheWaitForAHangingLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
