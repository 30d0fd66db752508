/*
 * Checks the text of log records, the minimum level and the fatal exit. The layout tests format a
 * record directly with a fixed time and so can compare whole lines. The others send records
 * through the configured logger into a string stream and search it, because the time there varies.
 */
#include "common/log.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/panic.h"

namespace qv::log {
namespace {

TEST(LogTest, RecordLayoutAndQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A value is quoted when it is empty or contains a blank, an equals sign, a quote, a control
  // character or invalid UTF-8. Valid non-ASCII text stays bare, and so does a lone backslash.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\xff\""},
      // Byte patterns that look like sequences but are no UTF-8: a surrogate, an overlong "/"
      // and a value past U+10FFFF are escaped byte by byte.
      {"s\xed\xa0\x80", "\"s\\xed\\xa0\\x80\""},
      {"o\xe0\x80\xaf", "\"o\\xe0\\x80\\xaf\""},
      {"big\xf4\x90\x80\x80", "\"big\\xf4\\x90\\x80\\x80\""},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRecord("T", Level::kInfo, "m", {{"k", c.value}}),
              "time=T level=INFO msg=m k=" + c.written)
        << c.value;
  }
}

TEST(LogTest, AttributeValuesInNaturalForm) {
  // The error type needs its qv:: prefix because plain Error is a logging function in this
  // namespace. The list is quoted since its written form, [a b], contains a blank.
  std::string line = FormatRecord("T", Level::kWarn, "got difference",
                                  {{"added", 3}, {"ok", true}, {"error", qv::Error("boom now")},
                                   {"list", std::vector<std::string>{"a", "b"}}});
  EXPECT_EQ(line, "time=T level=WARN msg=\"got difference\" added=3 ok=true "
                  "error=\"boom now\" list=\"[a b]\"");
}

TEST(LogTest, MinimumLevelDropsLowerRecords) {
  std::ostringstream sink;
  // The level and sink are shared by all logging calls, so they must be set before the first
  // record.
  Configure(Level::kWarn, sink);
  Info("hidden");
  Warn("shown", {{"n", 1}});
  Error("also shown");
  std::string out = sink.str();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=WARN msg=shown n=1\n"), std::string::npos);
  EXPECT_NE(out.find("level=ERROR msg=\"also shown\"\n"), std::string::npos);
  EXPECT_TRUE(out.starts_with("time=")) << out;
}

TEST(LogTest, FatalLogsAtInfoAndEndsWithStatusOne) {
  // Fatal writes at info level, so a minimum of error hides its message, yet the exit request with
  // status 1 must still be thrown.
  for (Level minimum : {Level::kError, Level::kInfo}) {
    std::ostringstream sink;
    Configure(minimum, sink);
    try {
      Fatal("expected newline");
      FAIL() << "Fatal returned";
    } catch (const ExitRequest& exit) {
      EXPECT_EQ(exit.status, 1);
    }
    bool shown = sink.str().find("level=INFO msg=\"expected newline\"") != std::string::npos;
    EXPECT_EQ(shown, minimum == Level::kInfo);
  }
}

}  // namespace
}  // namespace qv::log
