// The console under Wine: these tests run on a pseudo-terminal (scripts/console-run), which
// Wine makes the console of the test program, shared with the probe programs it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/init.h"
#include "cli/console.h"
#include "cli/prompt/keys.h"
#include "cli/prompt/prompt.h"
#include "common/utf16.h"
#include "support/temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

fs::path ProbePath() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / L"console_probe.exe";
}

// One argument as CommandLineToArgvW splits it back: quoted, with the backslashes before a quote
// doubled.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct Probe {
  PROCESS_INFORMATION process{};
  HANDLE output = INVALID_HANDLE_VALUE;  // the read end of the probe's standard output

  ~Probe() {
    if (process.hProcess != nullptr) {
      ::TerminateProcess(process.hProcess, 99);  // a no-op once it has ended
      ::CloseHandle(process.hProcess);
      ::CloseHandle(process.hThread);
    }
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
  }

  /// Up to `limit` bytes of its output, or all of it once it ends.
  std::string Read(std::size_t limit = 1 << 16) {
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (text.size() < limit && ::ReadFile(output, buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
      text.append(buffer, got);
    return text;
  }

  DWORD Wait() {
    EXPECT_EQ(::WaitForSingleObject(process.hProcess, 30 * 1000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
};

/// Starts `program` on this console with `args`; its output comes through a pipe.
std::unique_ptr<Probe> StartProgram(const fs::path& program, const std::vector<std::wstring>& args,
                                    DWORD flags = 0, const fs::path& folder = {}) {
  auto probe = std::make_unique<Probe>();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write_end = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(::CreatePipe(&probe->output, &write_end, &inherit, 0));
  ::SetHandleInformation(probe->output, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = Quote(program.wstring());
  for (const std::wstring& arg : args) line += L" " + Quote(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring dir = folder.wstring();
  EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &startup, &probe->process))
      << ::GetLastError();
  ::CloseHandle(write_end);
  return probe;
}

std::unique_ptr<Probe> StartProbe(const std::vector<std::wstring>& args, DWORD flags = 0,
                                  const fs::path& folder = {}) {
  return StartProgram(ProbePath(), args, flags, folder);
}

TEST(Console, TheTestHasAConsoleOfItsOwn) {
  // The premise of the rest: without it they would prove nothing.
  std::array<DWORD, 4> processes{};
  ASSERT_EQ(::GetConsoleProcessList(processes.data(), processes.size()), 1u)
      << "run under scripts/console-run";
}

// A console that the system made for the program alone is the file manager's start; one shared
// with the program that started it (a shell) is not.
TEST(Console, StartedOutsideConsoleOnlyWhenAloneOnIt) {
  EXPECT_TRUE(StartedOutsideConsole());
  auto probe = StartProbe({L"outside"});
  EXPECT_EQ(probe->Read(), "inside\n");
  EXPECT_EQ(probe->Wait(), 0u);
  // Without a console at all (output to pipes, a service) the program runs as usual.
  auto detached = StartProbe({L"outside"}, DETACHED_PROCESS);
  EXPECT_EQ(detached->Read(), "inside\n");
  EXPECT_EQ(detached->Wait(), 0u);
}

// The program itself, started as the file manager starts it: on a console made for it alone,
// which closes when it ends, so its note stays there a while. From a shell's console the same
// command line runs.
TEST(Console, ProgramStartedOutsideAConsoleSaysSoAndWaitsBeforeItEnds) {
  const fs::path program = PathFromUtf8(QV_BINARY);
  const ULONGLONG started = ::GetTickCount64();
  auto alone = StartProgram(program, {L"help"}, CREATE_NEW_CONSOLE);
  EXPECT_EQ(alone->Read(),
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  EXPECT_EQ(alone->Wait(), 1u);
  // A lower bound only: a loaded machine makes the wait longer, never shorter. The tick count's
  // granularity is a few tens of milliseconds.
  EXPECT_GE(::GetTickCount64() - started, 4900u);

  auto shared = StartProgram(program, {L"help"});
  EXPECT_NE(shared->Read().find("Available Commands:"), std::string::npos);
  EXPECT_EQ(shared->Wait(), 0u);
}

// Arguments and the environment arrive as UTF-8 whatever the code page, and standard output
// carries the bytes as written: "\n" without "\r".
TEST(Console, ArgumentsEnvironmentAndOutputBytes) {
  const std::wstring value = L"caf\u00e9 \u65e5\u672c \U0001F600";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QV_PROBE", value.c_str()));
  auto probe = StartProbe({L"echo", L"\u00e9t\u00e9", L"two words", L"a\\\"b", L""});
  const std::string output = probe->Read();
  ::SetEnvironmentVariableW(L"QV_PROBE", nullptr);
  EXPECT_EQ(probe->Wait(), 0u);
  EXPECT_EQ(output,
            "\xc3\xa9t\xc3\xa9\ntwo words\na\\\"b\n\n" + utf16::ToUtf8(value) + "\nunset\n");
}

TEST(Console, IsTerminalMeansAConsole) {
  EXPECT_TRUE(IsTerminal(0));  // the pseudo-terminal's console
  // The null device is a character device, which the C runtime's _isatty takes for a terminal.
  const int null_fd = ::_wopen(L"NUL", _O_RDONLY);
  ASSERT_GE(null_fd, 0);
  EXPECT_FALSE(IsTerminal(null_fd));
  ::_close(null_fd);
  int pipe_fds[2];
  ASSERT_EQ(::_pipe(pipe_fds, 256, _O_BINARY), 0);
  EXPECT_FALSE(IsTerminal(pipe_fds[0]));
  ::_close(pipe_fds[0]);
  ::_close(pipe_fds[1]);
}

BOOL WINAPI Swallow(DWORD) { return TRUE; }

// Ctrl-C on the console ends the probe as it would end the program, and the guarded file goes
// first. The event goes to every process on the console (Wine sends no other kind to one
// group); this one keeps running.
TEST(Console, ConsoleEventsRemoveTheGuardedFile) {
  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("qv-console-" + std::to_string(random()));
  fs::create_directory(folder);
  auto probe = StartProbe({L"hold", L"upload.zip"}, 0, folder);
  EXPECT_EQ(probe->Read(6), "ready\n");
  EXPECT_TRUE(fs::exists(folder / "upload.zip"));
  ASSERT_TRUE(::SetConsoleCtrlHandler(Swallow, TRUE));
  EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  const DWORD status = probe->Wait();
  ::SetConsoleCtrlHandler(Swallow, FALSE);
  // The event still ends it (Windows with STATUS_CONTROL_C_EXIT, Wine with 0), rather than the
  // probe's own end after its wait.
  EXPECT_NE(status, 3u);
  EXPECT_FALSE(fs::exists(folder / "upload.zip"));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Keys typed at a question, as the console delivers them: events, some of them releases, focus
// changes or repeats, characters beyond the first plane as two halves.
class ConsoleKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(input_, INVALID_HANDLE_VALUE);
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(input_), _O_RDONLY);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(::GetConsoleMode(input_, &mode_));
    ::FlushConsoleInputBuffer(input_);
  }
  void TearDown() override {
    if (fd_ >= 0) ::_close(fd_);  // closes the handle too
  }

  static INPUT_RECORD Key(wchar_t c, WORD vk = 0, WORD repeat = 1, bool down = true) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = repeat;
    record.Event.KeyEvent.wVirtualKeyCode = vk;
    record.Event.KeyEvent.uChar.UnicodeChar = c;
    return record;
  }
  // Each character pressed and released.
  static std::vector<INPUT_RECORD> Typed(const std::wstring& text) {
    std::vector<INPUT_RECORD> records;
    for (wchar_t c : text) {
      records.push_back(Key(c));
      records.push_back(Key(c, 0, 1, false));
    }
    return records;
  }

  void Type(std::vector<INPUT_RECORD> records) {
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteConsoleInputW(input_, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
  }
  bool Restored() {
    DWORD now = 0;
    return ::GetConsoleMode(input_, &now) && now == mode_;
  }

  HANDLE input_ = INVALID_HANDLE_VALUE;
  int fd_ = -1;
  DWORD mode_ = 0;
};

TEST_F(ConsoleKeys, TextAnswers) {
  const prompt::TextQuestion name{"Name your app:", "", prompt::Required, {}, {}};
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  struct Case {
    std::vector<INPUT_RECORD> keys;
    std::string answer;
  };
  auto join = [](std::vector<std::vector<INPUT_RECORD>> parts) {
    std::vector<INPUT_RECORD> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Case cases[] = {
      {Typed(L"abd\bc\r"), "abc"},
      {join({Typed(L"caf\u00e9 "), {Key(0xD83D), Key(0xDE00)}, Typed(L"\r")}),
       "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {join({{Key(L'x', 0, 3)}, {focus, Key(0, VK_SHIFT)}, Typed(L"y\r")}), "xxxy"},
      {join({Typed(L"gone\x15"
                   L"kept"),
             {Key(0, VK_LEFT), Key(0x1B)},
             Typed(L"\u0085\x01\r")}),
       "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Type(c.keys);
    std::istringstream unused;
    std::ostringstream out;
    prompt::Prompter prompter({unused, out, fd_, false});
    auto answer = prompter.Ask(name);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_TRUE(Restored());
  }
}

TEST_F(ConsoleKeys, ArrowsChooseAndControlKeysEnd) {
  const prompt::ChoiceQuestion libraries{"Select:", {"Streamlit", "Plotly-dash", "Marimo"}, 0};
  std::istringstream unused;
  std::ostringstream out;
  prompt::Prompter prompter({unused, out, fd_, false});
  Type({Key(0, VK_DOWN), Key(0, VK_DOWN), Key(0, VK_UP), Key(L'\r', VK_RETURN)});
  auto chosen = prompter.Choose(libraries);
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(*chosen, "Plotly-dash");

  // Ctrl-C is a key while the console is raw; Ctrl-D and Ctrl-Z end the input.
  const prompt::TextQuestion name{"Name your app:", "", prompt::Required, {}, {}};
  struct Case {
    wchar_t key;
    const Error* expected;
  };
  for (Case c : {Case{0x03, &prompt::ErrInterrupt}, Case{0x04, &prompt::ErrEndOfInput},
                 Case{0x1A, &prompt::ErrEndOfInput}}) {
    SCOPED_TRACE(static_cast<int>(c.key));
    // Typed while the console does not take Ctrl-C for an event, as it is at a question: Wine's
    // console would otherwise end this process with it.
    ASSERT_TRUE(::SetConsoleMode(input_, mode_ & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT)));
    Type(Typed(std::wstring(L"half") + c.key));
    ASSERT_TRUE(::SetConsoleMode(input_, mode_));
    auto answer = prompter.Ask(name);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(*c.expected)) << answer.error().Message();
    EXPECT_TRUE(Restored());
  }
}

// init's wizard on the console: the library chosen with the arrows, or Ctrl-C at the question,
// which leaves the folder as it was.
TEST_F(ConsoleKeys, InitWizardChoosesTheLibraryOrIsInterrupted) {
  struct Case {
    std::vector<INPUT_RECORD> keys;
    std::string library;  // empty: the wizard was interrupted
  };
  const Case cases[] = {
      {{Key(0, VK_DOWN), Key(0, VK_DOWN), Key(0, VK_DOWN), Key(L'\r', VK_RETURN)}, "quorvane"},
      {{Key(0, VK_UP), Key(0, VK_UP), Key(L'\r', VK_RETURN)}, "marimo"},
      {{Key(0, VK_DOWN), Key(0x03)}, ""},
  };
  const fs::path before = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    qv::testing::TempDir project;
    fs::current_path(project.path());
    std::vector<std::string> registered;
    InitDeps deps;
    deps.create_app = [&](const project::Tool& tool) -> Result<platform::App> {
      registered.push_back(tool.library.key);
      return platform::App{.id = "app-123"};
    };
    deps.terminal_fd = fd_;
    std::istringstream unused;
    std::ostringstream out, err;
    Context ctx{unused, out, err};
    ctx.stdin_is_terminal = true;
    ctx.getenv = [](const std::string&) { return std::optional<std::string>(); };
    // Ctrl-C reaches the question as a key only while the console does not make it an event.
    ASSERT_TRUE(::SetConsoleMode(input_, mode_ & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT)));
    Type(c.keys);
    ASSERT_TRUE(::SetConsoleMode(input_, mode_));
    EXPECT_EQ(RunInit({"My App", "Counts", "", "main.py", "reqs.txt"}, ctx, deps), 0);
    const bool empty = fs::directory_iterator(project.path()) == fs::directory_iterator();
    fs::current_path(before);
    EXPECT_TRUE(Restored());
    if (c.library.empty()) {
      EXPECT_TRUE(out.str().ends_with("interrupt\n")) << out.str();
      EXPECT_TRUE(registered.empty());
      EXPECT_TRUE(empty);
      continue;
    }
    EXPECT_NE(out.str().find("The app has been initialized!"), std::string::npos) << out.str();
    EXPECT_EQ(registered, std::vector<std::string>{c.library});
  }
}

}  // namespace
}  // namespace qv::cli
