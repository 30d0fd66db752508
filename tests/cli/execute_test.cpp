/*
 * Drives the command line from argument list to exit status without starting a process. RunCli
 * builds a context from string streams, an optional gate and clients for a dead local address,
 * passes it to Execute and returns the status with both outputs. The tests then check how words
 * and flags are parsed, which stream a text goes to, and in which order argument errors and the
 * login gate apply. Nothing is shared between runs, so each call stands alone.
 */
#include "cli/root.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/errors.h"
#include "platform/clients.h"

namespace qv::cli {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A gate that refuses everyone, so a command that still runs has not consulted it or was not held
// by it.
class DeniedGate : public GateAuthenticator {
 public:
  Status EnsureFreshLogin() override { return Fail(auth::ErrNotLoggedIn); }
};

// Standard input is empty, so a command that asks questions meets the end of input at once instead
// of waiting. The gate stays owned by the caller and may be left out, as it is for the table of
// command lines.
Outcome RunCli(std::vector<std::string> args, GateAuthenticator* gate = nullptr) {
  std::istringstream in;
  std::ostringstream out, err;
  Context ctx{in, out, err};
  ctx.gate_auth = gate;
  // Nothing listens there: a command that reaches the platform fails instead of going out.
  platform::Clients platform({"http://127.0.0.1:1/query", "ws://127.0.0.1:1/query", {}, ""});
  // The clients live on this stack frame, which is enough because Execute has returned before they
  // go out of scope.
  ctx.platform = &platform;
  int status = Execute(args, ctx);
  return {status, out.str(), err.str()};
}

// Help goes to standard output with status 0, and errors go to standard error with status 1.
// Standard error is compared in full, so an unexpected warning fails a case, while help texts are
// only searched for a telling part. Group commands such as organization ignore unknown words and
// show their help, but init and report reject them.
TEST(ExecuteTest, CommandLinesAndTheirOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_contains;  // empty: standard output must be empty
    std::string err;           // exact standard error
  };
  const Case cases[] = {
      {{}, 0, "Available Commands:", ""},
      {{"organization"}, 0, "  create ", ""},
      {{"organization", "anything"}, 0, "quorvane organization [command]", ""},
      {{"init", "--help"}, 0, "Helps the user bootstrap a python project", ""},
      {{"help", "organization", "create"}, 0, "The organization feature is a structured space", ""},
      // The alias runs init; the empty input ends its wizard before anything is registered.
      {{"initialize"}, 0, "Hi there, welcome to Quorvane.", ""},
      {{"init", "extra"}, 1, "",
       "Error: unknown command \"extra\" for \"quorvane init\"\n"
       "Run 'quorvane init --help' for usage.\n"},
      {{"report", "now"}, 1, "",
       "Error: unknown command \"now\" for \"quorvane report\"\n"
       "Run 'quorvane report --help' for usage.\n"},
      {{"nothing"}, 1, "",
       "Error: unknown command \"nothing\" for \"quorvane\"\nRun 'quorvane --help' for usage.\n"},
      {{"list", "-l", "verbose"}, 1, "",
       "Error: invalid argument \"verbose\" for \"-l, --log-level\" flag: must be one of "
       "\"debug\", \"info\", \"warning\" or \"error\"\n"},
      {{"help", "--log-level", "DEBUG"}, 0, "Available Commands:", ""},
      {{"--log-level=Warning", "organization", "ignored", "words"}, 0, "  create ", ""},
      // A flag takes one value; the next word is looked up as a command.
      {{"-l", "debug", "organization", "x", "list"}, 0, "quorvane organization [command]", ""},
      {{"--log-level=debug", "x", "list"}, 1, "",
       "Error: unknown command \"x\" for \"quorvane\"\nRun 'quorvane --help' for usage.\n"},
      {{"init", "--bogus"}, 1, "", "Error: unknown flag: --bogus\n"},
      {{"dev"}, 1, "", "Error: an app module and class must be specified\n"},
      {{"dev", "app.py"}, 1, "",
       "Error: invalid app location 'app.py', there must be exactly 1 ':'\n"},
      {{"dev", "a:b:c"}, 1, "", "Error: invalid app location 'a:b:c', there must be exactly 1 ':'\n"},
      {{"dev", "app.py:MyApp", "other.py:X"}, 1, "",
       "Error: too many arguments. only one app can be specified\n"},
      // A word named like a command after a command is that command's argument.
      {{"dev", "list"}, 1, "", "Error: invalid app location 'list', there must be exactly 1 ':'\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunCli(c.args);
    // The joined arguments label each failure, since all cases share the same checks.
    std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.status, c.status) << line;
    EXPECT_EQ(o.err, c.err) << line;
    if (c.out_contains.empty()) {
      EXPECT_EQ(o.out, "") << line;
    } else {
      EXPECT_NE(o.out.find(c.out_contains), std::string::npos) << line << "\n" << o.out;
    }
  }
}

// Compares the places where the names first occur in the help text. Rising positions in this
// alphabetical list mean that the help is sorted.
TEST(ExecuteTest, RootHelpListsCommandsSortedByName) {
  Outcome o = RunCli({});
  std::vector<size_t> positions;
  // The blanks around each name tie the match to the command column and keep "  log " from
  // matching the start of "  login ".
  for (const char* name : {"  completion ", "  delete ", "  dev ", "  help ", "  init ", "  list ",
                           "  log ", "  login ", "  logout ", "  organization ", "  publish ",
                           "  push ", "  report ", "  unpublish "}) {
    size_t at = o.out.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    positions.push_back(at);
  }
  EXPECT_TRUE(std::ranges::is_sorted(positions));
}

// A refused command explains itself on standard output and leaves only the short error on standard
// error, with status 1.
TEST(ExecuteTest, GateStopsGatedCommandsOnly) {
  DeniedGate gate;
  Outcome push = RunCli({"push"}, &gate);
  EXPECT_EQ(push.status, 1);
  EXPECT_EQ(push.out,
            "\"quorvane push\" can only be used when logged in.\n\n"
            "Use \"quorvane login\" to enable this command.\n");
  EXPECT_EQ(push.err, "Error: not authorized\n");

  // Ungated commands run whatever the gate would say; they check logins themselves.
  for (std::vector<std::string> args : {std::vector<std::string>{"organization", "list"},
                                        std::vector<std::string>{"publish"}}) {
    Outcome o = RunCli(args, &gate);
    std::string line = fmt::format("{}", fmt::join(args, " "));
    // These runs may well fail, since no platform answers. What matters is that neither half of
    // the gate's refusal appears, so the status is not checked.
    EXPECT_EQ(o.err.find("not authorized"), std::string::npos) << line;
    EXPECT_EQ(o.out.find("can only be used when logged in"), std::string::npos) << line;
  }
  // Argument errors come before the gate.
  EXPECT_EQ(RunCli({"list", "-l", "loud"}, &gate).out, "");
}

// The scripts are searched for a command name and for app-library, so both have to reach every
// supported shell. An unknown shell must fail with status 1.
TEST(ExecuteTest, CompletionScriptsNameTheCommands) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Outcome o = RunCli({"completion", shell});
    EXPECT_EQ(o.status, 0) << shell;
    EXPECT_NE(o.out.find("organization"), std::string::npos) << shell;
    EXPECT_NE(o.out.find("app-library"), std::string::npos) << shell;
  }
  EXPECT_EQ(RunCli({"completion", "tcsh"}).status, 1);
}

}  // namespace
}  // namespace qv::cli
