#include "kavro/support/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace kavro::support {
namespace {

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = make_channel<std::string>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), std::to_string(i));
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender dropped: no hang
}

TEST(Channel, SendAfterReceiverIsGoneIsDroppedSilently) {
  auto channel = make_channel<int>();
  Sender<int> tx = channel.first;
  { auto rx = std::move(channel.second); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, RecvForTellsAClosedChannelFromATimeOut) {
  auto channel = make_channel<int>();
  auto& rx = channel.second;
  {
    Sender<int> tx = std::move(channel.first);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
    EXPECT_FALSE(rx.senders_gone());  // timed out: more may come
    Sender<int> copy = tx;
    copy.send(3);
  }
  // Closed with a value still queued: it is delivered, then the end is final.
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), 3);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST(Channel, TryRecvDoesNotWait) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

// A receiver that also waits on something else is told of every value, once each, and of
// nothing else: the close brings no value.
TEST(Channel, OnSendIsCalledForEachSendOnly) {
  auto channel = make_channel<int>();
  int calls = 0;
  channel.second.on_send([&] { ++calls; });
  {
    Sender<int> tx = std::move(channel.first);
    Sender<int> copy = tx;
    tx.send(1);
    copy.send(2);
    EXPECT_EQ(calls, 2);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(channel.second.senders_gone());
  EXPECT_EQ(channel.second.try_recv(), 1);
}

}  // namespace
}  // namespace kavro::support
