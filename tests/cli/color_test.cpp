/*
 * Checks the choice of colour against a table of terminal flags and environments, giving each case
 * a Context of its own.
 */
#include "cli/color.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace qv::cli {
namespace {

TEST(UseColor, OnlyOnATerminalWithoutNoColorOrADumbTerminal) {
  struct Case {
    bool terminal;
    std::map<std::string, std::string> env;
    bool color;
  };
  const Case cases[] = {
      {true, {}, true},
      {false, {}, false},
      {true, {{"NO_COLOR", "1"}}, false},
      {true, {{"NO_COLOR", ""}}, true},  // set but empty: not asked for
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "xterm-256color"}}, true},
      {false, {{"TERM", "xterm-256color"}}, false},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    Context ctx{in, out, err};
    ctx.stdout_is_terminal = c.terminal;
    // An absent name gives nullopt while a set but empty one gives "", so the table can tell the
    // two apart for NO_COLOR.
    ctx.getenv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(UseColor(ctx), c.color) << c.terminal << " " << testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace qv::cli
