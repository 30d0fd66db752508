#include "common/utf16.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf16, ConvertsBothWaysAtEachSequenceLength) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"plain.py", L"plain.py"},
      {"\xc3\xa9t\xc3\xa9", {0x00E9, L't', 0x00E9}},         // two-byte sequences
      {"\xe2\x82\xac", {0x20AC}},                            // three bytes
      {"\xef\xbf\xbf", {0xFFFF}},                            // the last one-unit value
      {"\xf0\x9f\x90\x8d", {0xD83D, 0xDC0D}},                // a surrogate pair
      {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},                // U+10FFFF
      {"a\xf0\x90\x80\x80z", {L'a', 0xD800, 0xDC00, L'z'}},  // U+10000 between others
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16::FromUtf8(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
    EXPECT_EQ(utf16::ToUtf8(c.utf16), c.utf8) << testing::PrintToString(c.utf8);
  }
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
  const std::wstring replacement(1, wchar_t{0xFFFD});
  // Each bad byte is replaced on its own, and what follows is still read.
  EXPECT_EQ(utf16::FromUtf8("a\xc3(b"), L"a" + replacement + L"(b");
  EXPECT_EQ(utf16::FromUtf8("\xed\xa0\x80"), replacement + replacement + replacement);
  EXPECT_EQ(utf16::FromUtf8("\xf4\x90\x80\x80x").back(), L'x');
  // Unpaired surrogates, alone, at the end and reversed.
  EXPECT_EQ(utf16::ToUtf8(std::wstring{0xD800, L'x'}), "\xef\xbf\xbdx");
  EXPECT_EQ(utf16::ToUtf8(std::wstring{L'x', 0xDBFF}), "x\xef\xbf\xbd");
  EXPECT_EQ(utf16::ToUtf8(std::wstring{0xDC00, 0xD800}), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(PathText, Utf8NamesSurviveThePath) {
  for (std::string name : {"app.py", "d\xc3\xa9mo/app.py", "\xe2\x82\xac\xf0\x9f\x90\x8d.py"}) {
    std::filesystem::path path = PathFromUtf8(name);
    EXPECT_EQ(Utf8FromPath(path), name);
    EXPECT_EQ(Utf8FromPath(path.filename()), name.substr(name.rfind('/') + 1));
  }
}

}  // namespace
}  // namespace qv
