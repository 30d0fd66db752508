/*
 * Checks the text StyledOutput writes for each message, by calling it against an in-memory stream
 * and comparing whole strings. A table covers the plain form of the messages, and further tests
 * cover colour escapes, silence after the stopping line, and several threads printing through one
 * object. Render gives every single-message check a fresh object, which matters because an object
 * that has announced stopping prints nothing more. The last two tests build their own
 * StyledOutput, since they need state or threads that outlast one call.
 */
#include "appdev/output.h"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::appdev {
namespace {

// The text is taken while `output` is still alive, so a message must have reached the stream by
// the time its call returns; anything held back for the destructor would be missing from the
// result.
std::string Render(bool color, const std::function<void(Output&)>& call) {
  std::ostringstream out;
  StyledOutput output("app.py", "MyApp", out, color);
  call(output);
  return out.str();
}

ParseAppDefinitionError SyntaxError(std::string context) {
  return {.syntax = AppSyntaxError{.msg = "invalid syntax",
                                   .context = std::move(context),
                                   .pos = {.line = 3, .offset = 9}}};
}

TEST(StyledOutput, PlainTextOfEveryMessage) {
  const Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(Output&)> call;
    std::string text;
  };
  // Expected texts are exact, down to the final newline. Captured text is split at each newline
  // and every piece gets its own bar, so "x\ny\n" gives three bars, the last with nothing after
  // it, and empty text still gives one. Lambdas that use `boom` hold it by reference, so the table
  // must not outlive it.
  const std::vector<Case> cases = {
      {"StartingApp", [](Output& o) { o.StartingApp("localhost", "7001"); },
       "Starting app.py:MyApp app at http://localhost:7001\n"},
      {"StartedApp", [](Output& o) { o.StartedApp(); }, "Started app.py:MyApp\n"},
      {"AppModuleNotFound", [&](Output& o) { o.AppModuleNotFound(boom); },
       "Could not find app module app.py: boom\n"},
      {"AwaitingAppChanges", [](Output& o) { o.AwaitingAppChanges(); },
       "Waiting for changes to 'app.py'...\n"},
      {"ErrorParsingApp", [&](Output& o) { o.ErrorParsingApp(boom); },
       "An error occurred while reading the app definition of app.py:MyApp: boom\n"},
      {"ErrorStartingApp", [&](Output& o) { o.ErrorStartingApp(boom); },
       "Could not start app.py:MyApp: boom\n"},
      {"ErrorWatchingAppFiles", [&](Output& o) { o.ErrorWatchingAppFiles(boom); },
       "Error watching 'app.py' for changes: boom\n"},
      {"FileUpdatedRestartingApp", [](Output& o) { o.FileUpdatedRestartingApp(); },
       "File 'app.py' changed, restarting app...\n"},
      {"ErrorUpdateAddingElement", [](Output& o) { o.ErrorUpdateAddingElement(); },
       "Could not update app, error adding elements.\n"},
      {"ErrorUpdateRemovingElement", [](Output& o) { o.ErrorUpdateRemovingElement(); },
       "Could not update app, error removing elements.\n"},
      {"ErrorUpdateUpdatingElement", [](Output& o) { o.ErrorUpdateUpdatingElement(); },
       "Could not update app, error updating elements.\n"},
      {"ErrorCreatingAppSession", [&](Output& o) { o.ErrorCreatingAppSession(boom); },
       "Could not create app session:boom\n"},
      {"ErrorGettingAppOutputStream", [](Output& o) { o.ErrorGettingAppOutputStream("stderr"); },
       "Could not access stream stderr running app.py:MyApp\n\n"},
      {"Stopping", [](Output& o) { o.Stopping(); }, "Stopping development server\n"},
      {"PrintAppLogLine", [](Output& o) { o.PrintAppLogLine("Hello"); },
       "app.py:MyApp│Hello\n"},
      {"PrintAppLogLine keeps percent signs",
       [](Output& o) { o.PrintAppLogLine("100%s done {}"); }, "app.py:MyApp│100%s done {}\n"},
      {"ErrorReadingApp", [](Output& o) { o.ErrorReadingApp("x\ny\n", Error("exit status 1")); },
       "An error occurred while reading the app definition of app.py:MyApp: exit status 1\n"
       "This could be due to a bug in the quorvane app engine.\n"
       "The following error message was produced, while reading the app:\n"
       "│x\n│y\n│\n"},
      {"ErrorReadingApp with empty output",
       [](Output& o) { o.ErrorReadingApp("", Error("exit status 2")); },
       "An error occurred while reading the app definition of app.py:MyApp: exit status 2\n"
       "This could be due to a bug in the quorvane app engine.\n"
       "The following error message was produced, while reading the app:\n"
       "│\n"},
      {"ErrorLoadingApp module not found",
       [](Output& o) {
         // Two kinds of error are set at once to pin the precedence: the missing module is
         // reported and the syntax error's "ignored" appears nowhere in the expected text.
         o.ErrorLoadingApp({.module_not_found = AppModuleNotFoundError{"numpy"},
                            .syntax = AppSyntaxError{.msg = "ignored"}});
       },
       "The module 'numpy' imported in your python code was not found\n"
       "Common reasons for this include:\n"
       " * Some of your external dependencies have not been installed\n"
       " * You have not activated the correct virtual environment\n"
       " * Or there might be an error in your import\n"},
      {"ErrorLoadingApp app not found with apps",
       [](Output& o) { o.ErrorLoadingApp({.app_not_found = AppNotFoundError{"X", {"A", "B"}}}); },
       "The app 'X' was not found in the specified module 'app.py'\n"
       "The following apps were found in the module\n * A\n * B\n"},
      {"ErrorLoadingApp app not found without apps",
       [](Output& o) { o.ErrorLoadingApp({.app_not_found = AppNotFoundError{"X", {}}}); },
       "The app 'X' was not found in the specified module 'app.py'\n"
       "We found no defined apps in that module, are you sure it is the correct one?\n"},
      {"ErrorLoadingApp syntax",
       [](Output& o) { o.ErrorLoadingApp(SyntaxError("def f(:\n    pass")); },
       "A syntax error occurred, loading your app module 'app.py': invalid syntax\n"
       "The error occurred in \"app.py\", line 3, column 9:\n"
       "│def f(:\n│    pass\n"},
      {"ErrorLoadingApp unknown",
       [](Output& o) {
         // The percent sign must come out untouched, which shows that the traceback is treated as
         // data and not as a format string.
         o.ErrorLoadingApp({.unknown = AppUnknownError{"ValueError", "Traceback:\n  x = '%d'"}});
       },
       "An unhandled exception of type 'ValueError' was raised loading 'app.py'\n"
       "│Traceback:\n│  x = '%d'\n"},
      {"ErrorLoadingApp empty record", [](Output& o) { o.ErrorLoadingApp({}); }, ""},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so one run shows every wrong message; the case name tells
    // them apart.
    EXPECT_EQ(Render(false, c.call), c.text) << c.name;
  }
}

TEST(StyledOutput, ColoursAndAttributesOnATerminal) {
  const std::string bold = "\x1b[1m";
  const std::string faint = "\x1b[2m";
  // The colour components are padded to three digits. A terminal would read 35 and 035 alike, but
  // these comparisons are on exact text, so a change in padding fails them.
  const std::string green = "\x1b[38;2;035;221;101m";
  const std::string blue = "\x1b[38;2;035;101;221m";
  const std::string amber = "\x1b[38;2;221;170;034m";
  const std::string red = "\x1b[38;2;255;035;035m";
  const std::string reset = "\x1b[0m";
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::Not;

  EXPECT_EQ(Render(true, [](Output& o) { o.StartedApp(); }),
            bold + green + "Started app.py:MyApp" + reset + "\n");
  EXPECT_EQ(Render(true, [](Output& o) { o.StartingApp("localhost", "7001"); }),
            bold + blue + "Starting app.py:MyApp app at http://localhost:7001" + reset + "\n");
  EXPECT_EQ(Render(true, [](Output& o) { o.Stopping(); }),
            amber + "Stopping development server" + reset + "\n");
  // Only the app's name is faint; the reset comes before the bar, so the app's own line keeps the
  // terminal's normal look.
  EXPECT_EQ(Render(true, [](Output& o) { o.PrintAppLogLine("Hello"); }),
            faint + "app.py:MyApp" + reset + "│Hello\n");
  // Styling is closed before each newline and opened again on the next line. Only the first line
  // is bold, and in the quoted block the bar and the text each carry their own red and reset.
  EXPECT_EQ(Render(true, [](Output& o) { o.ErrorReadingApp("x", Error("e")); }),
            bold + red + "An error occurred while reading the app definition of app.py:MyApp: e" +
                reset + "\n" + red + "This could be due to a bug in the quorvane app engine." +
                reset + "\n" + red +
                "The following error message was produced, while reading the app:" + reset +
                "\n" + red + "│" + reset + red + "x" + reset + "\n");
  EXPECT_THAT(Render(false, [](Output& o) { o.ErrorReadingApp("x", Error("e")); }),
              Not(HasSubstr("\x1b")));
}

// Stopping is a one-way switch: its first call prints, and every later call is dropped, a repeated
// Stopping included.
TEST(StyledOutput, NothingIsPrintedAfterTheStoppingLine) {
  std::ostringstream out;
  StyledOutput output("app.py", "MyApp", out, false);
  output.PrintAppLogLine("before");
  output.Stopping();
  // What tasks that are still winding down report: a queued restart, the app's own shutdown
  // line, the end of a cycle, a second stop.
  output.FileUpdatedRestartingApp();
  output.PrintAppLogLine("quorvane: stopped");
  output.AwaitingAppChanges();
  output.ErrorReadingApp("x", Error("signal: killed"));
  output.Stopping();
  EXPECT_EQ(out.str(), "app.py:MyApp│before\nStopping development server\n");
}

// Colour is on so that each line consists of several styled parts, giving a writer that does not
// hold the line together more places to be split.
TEST(StyledOutput, ConcurrentCallsNeverInterleaveWithinALine) {
  std::ostringstream out;
  StyledOutput output("app.py", "MyApp", out, true);
  {
    // The inner scope ends by joining the threads, so all writing is over before `out` is read
    // below. Each thread copies `t`, as the loop goes on changing it.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&output, t] {
        for (int i = 0; i < 200; ++i) output.PrintAppLogLine("line from " + std::to_string(t));
      });
    }
  }
  // Each line as one writer alone prints it (the regular expressions of the Windows build
  // have no brackets).
  std::vector<std::string> whole;
  for (int t = 0; t < 4; ++t) {
    std::ostringstream one;
    StyledOutput("app.py", "MyApp", one, true).PrintAppLogLine("line from " + std::to_string(t));
    // Drops the final newline, because std::getline below returns lines without theirs.
    whole.push_back(one.str().substr(0, one.str().size() - 1));
  }
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_THAT(line, ::testing::AnyOfArray(whole));
  }
  // 4 writers times 200 lines; the match above catches mixed lines, and this count catches lost or
  // extra ones.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace qv::appdev
