// What of an outside text reaches the terminal.
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

namespace qv::cli {
namespace {

TEST(PlainText, DropsWhatATerminalWouldObeyAndKeepsTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b]0;pwned\x07\x1b[31mRED", "]0;pwned[31mRED"},    // OSC title, SGR colour
      {"a\xc2\x9b" "2Jb\xc2\x9d" "0;t", "a2Jb0;t"},          // C1 CSI and OSC
      {"over\rwrite\b\x7f", "overwrite"},                    // CR, backspace, DEL
      {"two\nlines\tand tab", "two\nlines\tand tab"},        // line feed and tab stay
      {"caf\xc3\xa9 \xe2\x9c\x85 \xc2\xa0", "caf\xc3\xa9 \xe2\x9c\x85 \xc2\xa0"},  // U+00A0 is no C1
      {"bad \xff\xc2 end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},  // not UTF-8: U+FFFD each
      {std::string("nul\0byte", 8), "nulbyte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(PlainText(text), shown) << text;
}

}  // namespace
}  // namespace qv::cli
