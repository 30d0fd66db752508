// The facilities with one implementation per system: the same expectations on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/call_trace.h"
#include "common/parse_double.h"
#include "common/random_bytes.h"
#include "common/sha256.h"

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

TEST(Sha256, StandardVectorsWholeAndPieceByPiece) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the padding does not fit in the first.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.text), c.hex) << c.text.substr(0, 60);
    // Pieces of 7 bytes: boundaries fall everywhere within a 64-byte block.
    Sha256 pieces;
    for (std::size_t i = 0; i < c.text.size(); i += 7) pieces.Update(c.text.substr(i, 7));
    EXPECT_EQ(pieces.HexDigest(), c.hex) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace qv
