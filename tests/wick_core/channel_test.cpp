// Test labels: concurrency
#include "wick_core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using wick_core::channel::RecvStatus;
namespace channel = wick_core::channel;

namespace {

// Only keeps a broken channel from hanging the test program; how fast the
// other side wakes is a matter for the benchmarks.
constexpr auto CHANNEL_HANG_GUARD = 60s;

// A true result means the call has finished and get() will not block; false means the guard ran
// out first. Waiting does not consume the result, so callers still read it with get().
template <class T>
bool ends(std::future<T>& call) {
    return call.wait_for(CHANNEL_HANG_GUARD) == std::future_status::ready;
}

}  // namespace

TEST(Channel, ReceiverWakesWhenTheLastSenderGoes) {
    // Capacity 2 holds both strings, so neither send depends on how quickly the receiver drains
    // the channel.
    auto [sender, receiver] = channel::bounded<std::string>(2);
    auto copy = sender;
    ASSERT_TRUE(sender.send("first"));

    auto blocked = std::async(std::launch::async, [&receiver] {
        std::vector<std::optional<std::string>> seen;
        for (;;) {
            seen.push_back(receiver.recv());
            // The empty optional is stored before the loop stops, so two strings give a vector of
            // three.
            if (!seen.back()) return seen;
        }
    });
    // Dropping one of two senders must leave the channel open: the copy still sends "second"
    // afterwards, although this handle already reports itself disconnected.
    sender.reset();
    EXPECT_FALSE(sender.connected());
    std::thread([&copy] {
        ASSERT_TRUE(copy.send("second"));
        copy.reset();
    }).join();
    ASSERT_TRUE(ends(blocked)) << "the receiver stayed blocked after every sender was gone";
    // What was sent before the senders went is still delivered, in order.
    const auto seen = blocked.get();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "first");
    EXPECT_EQ(seen[1], "second");
    EXPECT_FALSE(seen[2]);

    std::string out;
    // With the queue drained and no sender left, both the timed and the immediate receive report
    // the end rather than a time-out.
    EXPECT_EQ(receiver.recv_for(10ms, out), RecvStatus::disconnected);
    EXPECT_EQ(receiver.try_recv(out), RecvStatus::disconnected);
}

TEST(Channel, SenderBlockedOnAFullChannelWakesWhenTheReceiverGoes) {
    auto [sender, receiver] = channel::bounded<int>(2);
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    EXPECT_FALSE(sender.try_send(3));  // full

    auto blocked = std::async(std::launch::async, [&sender] { return sender.send(3); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    // The waiting send has to return false, because 3 never got a place in the queue; 1 and 2 are
    // still in it, unread.
    std::thread([&receiver] { receiver.reset(); }).join();
    ASSERT_TRUE(ends(blocked)) << "the sender stayed blocked after the receiver was gone";
    EXPECT_FALSE(blocked.get());
    EXPECT_FALSE(sender.connected());
    EXPECT_FALSE(sender.send(4));
    EXPECT_FALSE(sender.try_send(5));
}

TEST(Channel, FullChannelMakesRoomAsTheReceiverTakes) {
    auto [sender, receiver] = channel::bounded<int>(1);
    ASSERT_TRUE(sender.send(1));
    // With capacity 1 this send can finish only once 1 has been taken. It does not matter whether
    // the thread starts before or after that receive.
    auto blocked = std::async(std::launch::async, [&sender] { return sender.send(2); });
    int out = 0;
    ASSERT_EQ(receiver.recv_for(CHANNEL_HANG_GUARD, out), RecvStatus::value);
    EXPECT_EQ(out, 1);
    ASSERT_TRUE(ends(blocked));
    EXPECT_TRUE(blocked.get());
    ASSERT_EQ(receiver.recv_for(CHANNEL_HANG_GUARD, out), RecvStatus::value);
    EXPECT_EQ(out, 2);
    // Empty but still connected: a time-out, not the end.
    EXPECT_EQ(receiver.recv_for(1ms, out), RecvStatus::timeout);
    EXPECT_EQ(receiver.try_recv(out), RecvStatus::timeout);
}

TEST(Channel, UnboundedNeverBlocksAndAnEmptySenderIsDisconnected) {
    auto [sender, receiver] = channel::unbounded<int>();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.try_send(i));
    int out = -1;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(receiver.try_recv(out), RecvStatus::value);
        EXPECT_EQ(out, i);
    }

    channel::Sender<int> none;
    EXPECT_FALSE(none.connected());
    EXPECT_FALSE(none.send(1));
    // A sender assigned over another lets go of its old channel.
    auto [other_sender, other_receiver] = channel::bounded<int>(1);
    // other_sender was the sole sender of its channel, so replacing it, even with an empty one,
    // ends that channel for other_receiver.
    other_sender = none;
    EXPECT_EQ(other_receiver.try_recv(out), RecvStatus::disconnected);
}
