#include "common/channel.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ChannelTest, DeliversInOrderAcrossThreadsWithBackPressure) {
  Channel<int> ch(2);
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndDrains) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(3)); });
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, StopTokenReleasesWaiters) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(2, stop.get_token())); });
  Channel<int> empty(1);
  std::jthread receiver([&] { EXPECT_EQ(empty.Receive(stop.get_token()), std::nullopt); });
  stop.request_stop();
  sender.join();
  receiver.join();
  EXPECT_EQ(ch.Size(), 1u);
}

}  // namespace
}  // namespace qv
