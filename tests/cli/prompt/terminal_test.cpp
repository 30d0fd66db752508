/*
 * Runs the interactive prompts against a real pseudo-terminal and checks the answer, the bytes
 * drawn and the terminal mode left behind. The prompt works on a second thread that reads the
 * slave side, while the test waits for raw mode and then types a whole key sequence into the
 * master side. The question tests share one helper for this, so each of their cases is just keys
 * in and answer out. The signal test forks a child instead, because there the process holding raw
 * mode has to die.
 */
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/prompt/keys.h"
#include "cli/prompt/paths.h"
#include "cli/prompt/prompt.h"
#include "cli/prompt/pty.h"

namespace qv::cli::prompt {
namespace {

using testing::Pty;

struct TerminalRun {
  Result<std::string> answer;
  std::string out;
  bool restored;  // the terminal is back in canonical mode afterwards
};

/// Asks on the slave side of a pseudo-terminal and types `keys` once the prompt reads keys.
template <typename Ask>
TerminalRun OnTerminal(const std::string& keys, Ask ask) {
  Pty pty;
  std::istringstream unused;
  std::ostringstream out;
  // The input stream stays empty, so typed text can only reach the prompt through the slave
  // descriptor.
  Prompter prompter({unused, out, pty.slave(), true});
  // A deferred task would not start before get(), and raw mode would never come up, hence
  // launch::async. The task uses `ask`, `out` and `prompter` by reference. That holds because the
  // future is declared after them: its destructor waits for the task before they are destroyed,
  // even if typing throws.
  auto pending = std::async(std::launch::async, [&] { return ask(prompter); });
  // A fatal assertion cannot be used in a function that returns a value, so a time-out is recorded
  // and the keys are typed anyway.
  EXPECT_TRUE(pty.WaitForRawMode());
  pty.Type(keys);
  // A prompt that still waits for keys is a failure; Ctrl-D releases it instead of hanging.
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Records the failure without returning, so that the Ctrl-D below is still sent and get() can
    // finish.
    ADD_FAILURE() << "the prompt is still waiting for keys";
    pty.Type("\x04");
  }
  // get() comes before `out` and the mode are read: once it returns, the prompt no longer writes
  // to the stream or changes the terminal.
  Result<std::string> answer = pending.get();
  return {answer, out.str(), pty.Canonical()};
}

TerminalRun AskOnTerminal(const TextQuestion& question, const std::string& keys) {
  return OnTerminal(keys, [&](Prompter& p) { return p.Ask(question); });
}

TerminalRun ChooseOnTerminal(const ChoiceQuestion& question, const std::string& keys) {
  return OnTerminal(keys, [&](Prompter& p) { return p.Choose(question); });
}

TEST(PromptTerminalTest, TextKeys) {
  TextQuestion name{"Name your app:", "", Required, {}, {}};
  TextQuestion app{"Provide the path to your app:", "app.py",
                   [](const std::string& a) { return CheckPath(a, ".py"); }, {},
                   [](const std::string& a) { return CleanPath(a); }};
  struct Case {
    std::string name;
    TextQuestion question;
    std::string keys;
    std::string answer;
  };
  // In the backspace case the first \x7f removes both bytes of the é and the second the f, so "Ca"
  // plus "fe" gives "Cafe". That literal is split because "\x7ffe" would be read as one long hex
  // escape. In the refused case x.txt fails the .py check, then ./src/../m.py passes and is
  // cleaned to m.py; its "\n" counts as Enter just like "\r".
  const Case cases[] = {
      {"typed then Enter", name, "My App\r", "My App"},
      {"backspace removes a whole character", name, "Caf\xc3\xa9\x7f\x7f" "fe\r", "Cafe"},
      {"Ctrl-U clears the line", name, "wrong\x15right\r", "right"},
      {"escape sequences and control keys ignored", name, "a\x1b[Cb\x01\x1b[1;5Dc\r", "abc"},
      {"non-ASCII kept", name, "Café ☕ app\r", "Café ☕ app"},
      {"default taken on Enter", app, "\r", "app.py"},
      {"refused answer asked again, then cleaned", app, "x.txt\r./src/../m.py\n", "m.py"},
      {"empty required answer asked again", name, "\r\rok\r", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run = AskOnTerminal(c.question, c.keys);
    ASSERT_TRUE(run.answer.has_value()) << run.answer.error().Message();
    EXPECT_EQ(*run.answer, c.answer);
    EXPECT_TRUE(run.restored);
  }
}

TEST(PromptTerminalTest, ShowsDefaultRefusalAndFinalAnswer) {
  TextQuestion app{"Provide the path to your app:", "app.py",
                   [](const std::string& a) { return CheckPath(a, ".py"); }, {}, {}};
  // The first Enter submits x.txt, which is refused; the second submits an empty line and so takes
  // the default.
  TerminalRun run = AskOnTerminal(app, "x.txt\r\r");
  ASSERT_TRUE(run.answer.has_value());
  EXPECT_NE(run.out.find("\x1b[2m(app.py)\x1b[0m"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\x1b[31m✗ input must be a .py file\x1b[0m\n"), std::string::npos);
  // Only the end of the output is pinned here, since the redraws before it are not part of the
  // expectation.
  EXPECT_TRUE(run.out.ends_with("\x1b[1mProvide the path to your app:\x1b[0m \x1b[36mapp.py\x1b[0m\n"))
      << run.out;
}

TEST(PromptTerminalTest, TabCompletesFromPathSuggestions) {
  namespace fs = std::filesystem;
  // mkdtemp writes the generated name over the X characters, so this must be a writable array, and
  // `root` is copied only afterwards.
  char pattern[] = "/tmp/qv-tab-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  fs::create_directory(root + "/src");
  for (const char* file : {"/main.py", "/mail.py", "/src/view.py", "/notes.txt"}) {
    std::ofstream(root + file) << "";
  }
  TextQuestion app{"Provide the path to your app:", "app.py",
                   [](const std::string& a) { return CheckPath(a, ".py"); },
                   [](const std::string& t) { return SuggestPaths(t, ".py"); }, {}};
  struct Case {
    std::string keys;
    std::string answer;
  };
  // The last case traced: Tab turns "mai" into "mail.py", X makes it "mail.pyX", five backspaces
  // lead back to "mai", and "n" plus Tab finds only main.py. In the first case nx.py is accepted
  // although no such file was created.
  const Case cases[] = {
      {root + "/n\t" + "x.py\r", root + "/nx.py"},  // only a .txt matches: nothing to complete
      {root + "/mai\t\r", root + "/mail.py"},       // first of two, in sorted order
      {root + "/mai\t\t\r", root + "/main.py"},     // Tab again shows the next
      {root + "/mai\t\t\t\r", root + "/mail.py"},   // and wraps around
      {root + "/s\t\t\r", root + "/src/view.py"},   // a single folder, then into it
      {root + "/mai\tX\x7f\x7f\x7f\x7f\x7fn\t\r", root + "/main.py"},  // typing ends a cycle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TerminalRun run = AskOnTerminal(app, c.keys);
    ASSERT_TRUE(run.answer.has_value()) << run.answer.error().Message();
    EXPECT_EQ(*run.answer, c.answer);
  }
  fs::remove_all(root);
}

TEST(PromptTerminalTest, ArrowKeysChooseAndWrapAround) {
  // The trailing 0 is the entry selected at the start, which is why a bare Enter answers
  // Streamlit.
  const ChoiceQuestion libraries{"Select which app library you are using:",
                                 {"Streamlit", "Plotly-dash", "Marimo", "Quorvane"}, 0};
  struct Case {
    std::string keys;
    std::string answer;
  };
  const Case cases[] = {
      {"\r", "Streamlit"},
      {"\x1b[B\x1b[B\r", "Marimo"},
      {"\x1b[B\x1b[B\x1b[A\r", "Plotly-dash"},
      {"\x1b[A\r", "Quorvane"},  // up from the first wraps to the last
      {"\x1bOB\x1b[C\x1b[Dx\r", "Plotly-dash"},  // application-mode arrows; others ignored
      {"\x1b[B\x1b[B\x1b[B\x1b[B\r", "Streamlit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TerminalRun run = ChooseOnTerminal(libraries, c.keys);
    ASSERT_TRUE(run.answer.has_value()) << run.answer.error().Message();
    EXPECT_EQ(*run.answer, c.answer);
    EXPECT_TRUE(run.restored);
    // The list gives way to the answer, and the hidden cursor is shown again.
    EXPECT_TRUE(run.out.ends_with("\x1b[36m" + c.answer + "\x1b[0m\n\x1b[?25h")) << run.out;
  }
}

// A prompt process ended by a signal from outside gives the terminal back as it found it.
TEST(PromptTerminalTest, SignalsFromOutsideRestoreTheTerminal) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    Pty pty;
    // If the terminal did not start in canonical mode, the wait for raw mode below would succeed
    // at once and prove nothing.
    ASSERT_TRUE(pty.Canonical());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RawMode raw(pty.slave());
      // _exit skips the exit handlers and stream flushes that the child inherited from the test
      // process.
      if (!raw.status()) ::_exit(3);
      // The child never leaves this loop by itself, so the destructor of `raw` does not run. The
      // settings checked below must therefore be restored on the way out through the signal.
      for (;;) ::pause();
    }
    // A signal sent before raw mode is on would end the child with nothing to restore, and the
    // checks would pass for the wrong reason.
    ASSERT_TRUE(pty.WaitForRawMode());
    ::kill(child, signal);
    int status = 0;
    // Waiting for the child's end first ensures that the settings are read after its last change
    // to them.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the signal still ends the process";
    // The parent still holds both ends open, so the terminal and its settings outlive the child.
    termios settings{};
    ::tcgetattr(pty.slave(), &settings);
    EXPECT_TRUE(settings.c_lflag & ICANON);
    EXPECT_TRUE(settings.c_lflag & ECHO);
    EXPECT_TRUE(settings.c_lflag & ISIG);
  }
}

TEST(PromptTerminalTest, InterruptAndEndOfInput) {
  const ChoiceQuestion choice{"Pick:", {"a", "b"}, 0};
  const TextQuestion name{"Name your app:", "", Required, {}, {}};
  struct Case {
    std::string keys;
    bool text;
    const Error* expected;
  };
  // Text typed before Ctrl-C is dropped: "half" followed by \x03 is an interrupt, not the answer
  // "half".
  const Case cases[] = {
      {"half\x03", true, &ErrInterrupt},   {"\x1b[B\x03", false, &ErrInterrupt},
      {"\x04", true, &ErrEndOfInput},      {"\x04", false, &ErrEndOfInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TerminalRun run = c.text ? AskOnTerminal(name, c.keys) : ChooseOnTerminal(choice, c.keys);
    ASSERT_FALSE(run.answer.has_value());
    EXPECT_TRUE(run.answer.error().Is(*c.expected)) << run.answer.error().Message();
    EXPECT_TRUE(run.restored);
  }
}

}  // namespace
}  // namespace qv::cli::prompt
