/*
 * Checks two parsers of command-line values. Level takes one of four words, stores it in lower
 * case and later maps it to the logger's enumeration. ParseAppLocation splits a text at its single
 * colon into a module path and a class name.
 */
#include "cli/log_level.h"

#include <gtest/gtest.h>

#include "cli/commands/dev.h"
#include "common/panic.h"

namespace qv::cli {

// Writes value_ without going through Set, which refuses unknown words; this is how a test gets a
// Level into a state that ToLoggerLevel does not expect.
class LevelTestPeer {
 public:
  static void Force(Level& level, std::string value) { level.value_ = std::move(value); }
};

namespace {

TEST(LevelTest, SetAcceptsTheFourWordsInAnyCase) {
  struct Case {
    std::string input;
    std::string stored;
    log::Level logger;
  };
  const Case cases[] = {
      {"debug", "debug", log::Level::kDebug},  {"DEBUG", "debug", log::Level::kDebug},
      {"Info", "info", log::Level::kInfo},     {"wArNiNg", "warning", log::Level::kWarn},
      {"error", "error", log::Level::kError},
  };
  for (const Case& c : cases) {
    Level level;
    ASSERT_TRUE(level.Set(c.input)) << c.input;
    EXPECT_EQ(level.String(), c.stored);
    EXPECT_EQ(level.ToLoggerLevel(), c.logger);
  }
}

TEST(LevelTest, SetRejectsOtherWordsAndKeepsTheValue) {
  // The whole word must match: "warn" is refused although the logger's level is kWarn, and the
  // leading blank in " debug" is not trimmed.
  for (const char* input : {"verbose", "warn", "", " debug", "errors"}) {
    Level level;
    // The default is "error", so starting from "info" tells a kept value from a reset one.
    ASSERT_TRUE(level.Set("info"));
    auto set = level.Set(input);
    ASSERT_FALSE(set) << input;
    EXPECT_EQ(set.error().Message(),
              "must be one of \"debug\", \"info\", \"warning\" or \"error\"");
    EXPECT_EQ(level.String(), "info");
  }
  EXPECT_EQ(Level::Type(), "Log level");
  EXPECT_EQ(Level().String(), "error");
}

TEST(LevelTest, UnreachableValueAborts) {
  Level level;
  LevelTestPeer::Force(level, "loud");
  try {
    level.ToLoggerLevel();
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unexpected log level \"loud\"");
  }
}

TEST(AppLocationTest, ExactlyOneColon) {
  struct Case {
    std::string text;
    bool ok;
    std::string module, cls;
  };
  // Only the number of colons counts. Either side may be empty, so ":X" gives an empty module and
  // class X.
  const Case cases[] = {
      {"app.py:MyApp", true, "app.py", "MyApp"},
      {"app.py:", true, "app.py", ""},
      {":X", true, "", "X"},
      {"app.py", false, "", ""},
      {"a:b:c", false, "", ""},
  };
  for (const Case& c : cases) {
    auto location = ParseAppLocation(c.text);
    ASSERT_EQ(location.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(location->module_path, c.module);
      EXPECT_EQ(location->class_name, c.cls);
    } else {
      EXPECT_EQ(location.error().Message(),
                "invalid app location '" + c.text + "', there must be exactly 1 ':'");
    }
  }
}

}  // namespace
}  // namespace qv::cli
