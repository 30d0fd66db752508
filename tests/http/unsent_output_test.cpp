#include "http/unsent_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Which connection gives way when the output across them passes the bound.
namespace qv::http {
namespace {

struct FakeHolder final : UnsentOutput::Holder {
  void GiveWay(bool cut) override { verdicts.push_back(cut ? "cut" : "close"); }
  std::vector<std::string> verdicts;
};

// Queues `bytes` on `h` as a connection does.
void Queue(UnsentOutput& output, FakeHolder& h, std::size_t bytes) {
  h.queued += bytes;
  output.Queued(bytes);
}

TEST(UnsentOutput, TheLargestHolderGivesWayOnceAndOnlyWhileTheBoundIsPassed) {
  UnsentOutput output(100);
  FakeHolder slow, fast, other;
  output.Join(slow);
  output.Join(fast);
  output.Join(other);
  Queue(output, slow, 70);
  slow.queued -= 60;  // its writer took a message of 60
  slow.in_flight += 60;
  Queue(output, other, 20);
  Queue(output, fast, 10);  // at the bound: nobody goes
  EXPECT_TRUE(slow.verdicts.empty());

  Queue(output, fast, 5);  // over it: the largest is closed, not the one that queued
  EXPECT_EQ(slow.verdicts, std::vector<std::string>{"close"});
  EXPECT_TRUE(fast.verdicts.empty());
  // Until the closed one has dropped its queue, further output counts that queue as gone.
  Queue(output, fast, 5);
  EXPECT_EQ(slow.verdicts.size(), 1u);
  EXPECT_TRUE(fast.verdicts.empty() && other.verdicts.empty());

  // It drops its queue; the message it is writing still counts, and while that is the most
  // anyone holds when the bound is passed again, it is cut.
  slow.queued -= 10;
  output.Sent(10);
  Queue(output, fast, 15);
  EXPECT_EQ(slow.verdicts, (std::vector<std::string>{"close", "cut"}));
  EXPECT_TRUE(fast.verdicts.empty() && other.verdicts.empty());

  for (FakeHolder* h : {&slow, &fast, &other}) {
    output.Sent(h->queued + h->in_flight);
    output.Leave(*h);
  }
  EXPECT_EQ(output.Total(), 0u);
}

}  // namespace
}  // namespace qv::http
