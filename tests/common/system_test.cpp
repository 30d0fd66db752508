// The facilities with one implementation per system: the same expectations on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/call_trace.h"
#include "common/parse_double.h"
#include "common/random_bytes.h"

namespace qv {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  // Larger than the system's guaranteed single read, so that a short read shows at the end.
  constexpr std::size_t kSize = 64 * 1024;
  constexpr std::size_t kTail = 32;
  std::vector<unsigned char> a(kSize), b(kSize);
  ASSERT_TRUE(FillRandomBytes(a));
  ASSERT_TRUE(FillRandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.end() - kTail, a.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(FillRandomBytes({}));
}

TEST(CallTrace, OneLinePerFrameOfTheCaller) {
  const std::string trace = CallTrace();
  // This test's frame and the test runner's below it, at the least.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  EXPECT_TRUE(trace.ends_with('\n')) << trace;
}

TEST(ParseDoubleC, ReadsTheCLocaleFormAndRoundsBeyondTheRange) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"2.5", 2.5},           {"-0.125e2", -12.5}, {"1e400", kInfinity},
      {"-1e400", -kInfinity}, {"1e-400", 0},       {"2,5", 2},  // a comma ends the number
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDoubleC(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qv
