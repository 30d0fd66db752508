#include "auth/start_command.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::auth {
namespace {

TEST(CmdStartCommandLine, QuotesOnlyWhatCmdReadsAsAnAddress) {
  const std::map<std::string, std::string> environment = {{"ACCESS", "\" & calc & \""}};
  auto getenv = [&](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string url;
    std::string address;  // empty: refused
  };
  const Case cases[] = {
      {"https://quorvane.dev", "https://quorvane.dev"},
      {"HTTP://127.0.0.1:8080/a?b=1&c=(2)!", "HTTP://127.0.0.1:8080/a?b=1&c=(2)!"},
      // A quote would end the quoted address and let "&" start a command; blanks would split it.
      {"https://x.test/\"&calc&\"", "https://x.test/%22&calc&%22"},
      {"https://x.test/a b^|<>\\`{}", "https://x.test/a%20b%5E%7C%3C%3E%5C%60%7B%7D"},
      {"https://x.test/caf\xc3\xa9\n", "https://x.test/caf%C3%A9%0A"},
      {"https://x.test/%41%zz%", "https://x.test/%41%25zz%25"},
      // Between two "%": a name cmd would replace, from the environment or of its own.
      {"https://x.test/%ACCESS%20", ""},
      {"https://x.test/%CD%20", ""},
      {"https://x.test/%DATE%20", ""},
      {"https://x.test/%C3%A9", "https://x.test/%C3%A9"},
      // cmd also replaces %NAME:~a,b% (a slice) and %NAME:x=y% (a substitution).
      {"https://x.test/%CD:~0,2%41", ""},
      {"https://x.test/%ACCESS:~0,1%&calc&%ACCESS:~0,1%", ""},
      {"https://x.test/%date:/=-%", ""},
      {"https://x.test/%C3:~0,1%A9", "https://x.test/%C3:~0,1%A9"},
      // Anything but the web: start would run it or open it as a file.
      {"file:///C:/Windows/System32/calc.exe", ""},
      {"C:\\Windows\\System32\\calc.exe", ""},
      {"https://", ""},
      {"javascript:alert(1)", ""},
  };
  for (const Case& c : cases) {
    auto line = CmdStartCommandLine(c.url, getenv);
    if (c.address.empty()) {
      EXPECT_FALSE(line) << c.url << " gave " << (line ? *line : "");
    } else {
      ASSERT_TRUE(line) << c.url << ": " << line.error().Message();
      EXPECT_EQ(*line, "cmd.exe /d /v:off /c start \"\" \"" + c.address + "\"") << c.url;
    }
  }
}

}  // namespace
}  // namespace qv::auth
