#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qv::utf8 {
namespace {

TEST(Utf8, SequenceBoundaries) {
  struct Case {
    std::string text;
    std::size_t length;  // of the sequence at the front
  };
  const Case cases[] = {
      {"a", 1},
      {"\xc2\x80", 2},                // U+0080, the first two-byte value
      {"\xc1\xbf", 0},                // overlong U+007F
      {"\xe0\xa0\x80", 3},            // U+0800
      {"\xe0\x9f\xbf", 0},            // overlong U+07FF
      {"\xed\x9f\xbf", 3},            // U+D7FF, just below the surrogates
      {"\xed\xa0\x80", 0},            // U+D800, a surrogate
      {"\xed\xbf\xbf", 0},            // U+DFFF
      {"\xee\x80\x80", 3},            // U+E000
      {"\xf0\x90\x80\x80", 4},        // U+10000
      {"\xf0\x8f\xbf\xbf", 0},        // overlong U+FFFF
      {"\xf4\x8f\xbf\xbf", 4},        // U+10FFFF, the last value
      {"\xf4\x90\x80\x80", 0},        // U+110000
      {"\xf5\x80\x80\x80", 0},
      {"\xc3", 0},                    // cut short
      {"\xe2\x82", 0},
      {"\xc3(", 0},                   // continuation byte missing
      {"\x80", 0},                    // a lone continuation byte
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(IsValid(c.text), c.length == c.text.size()) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, SanitizeReplacesEachBadByte) {
  EXPECT_EQ(Sanitize("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(Sanitize("a\xffz"), "a\xef\xbf\xbdz");
  // A surrogate is three bad bytes, not one character.
  EXPECT_EQ(Sanitize("\xed\xa0\x80!"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(Sanitize("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace qv::utf8
