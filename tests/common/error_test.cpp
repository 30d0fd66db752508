/*
 * Checks that an error keeps its identity when it is copied, wrapped with more text or carried in
 * a Result, and that equal text alone does not make two errors the same.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Error kSentinel("thing not found");

TEST(ErrorTest, SentinelStaysRecognisableThroughWrapping) {
  Error once = Wrapf(kSentinel, "reading config: {}");
  // The wrapped error's message fills the last placeholder, after the arguments given here.
  Error twice = Wrapf(once, "loading {}: {}", "app");
  EXPECT_EQ(twice.Message(), "loading app: reading config: thing not found");
  EXPECT_TRUE(twice.Is(kSentinel));
  EXPECT_TRUE(twice.Is(once));
  // The search goes from the wrapper inwards, never outwards.
  EXPECT_FALSE(once.Is(twice));
}

TEST(ErrorTest, IdentityIsNotTheText) {
  Error lookalike("thing not found");
  EXPECT_FALSE(lookalike.Is(kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
  EXPECT_TRUE(copy.SameAs(kSentinel));
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kSentinel);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(f(false).error().Is(kSentinel));
}

}  // namespace
}  // namespace qv
