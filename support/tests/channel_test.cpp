#include "kavro/support/channel.hpp"

#include <gtest/gtest.h>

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

TEST(Channel, TryRecvDoesNotWait) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace
}  // namespace kavro::support
