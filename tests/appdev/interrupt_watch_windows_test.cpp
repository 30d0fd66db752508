// Console events reach the session's interrupt watch (interrupt_watch_windows.cpp). A test
// runs without a console of its own, so the events are sent inside a child program started in
// a new console (interrupt_child_windows.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include "common/utf16.h"

namespace qv::appdev {
namespace {

// The exit code of the child run with `argument`, or empty when it could not be run in time.
std::optional<DWORD> RunInANewConsole(const std::string& argument) {
  std::wstring program = utf16::FromUtf8(QV_INTERRUPT_CHILD);
  std::wstring line = L"\"" + program + L"\" " + utf16::FromUtf8(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  std::optional<DWORD> code;
  if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0) {
    DWORD c = 0;
    if (GetExitCodeProcess(info.hProcess, &c)) code = c;
  } else {
    TerminateProcess(info.hProcess, 1);
  }
  CloseHandle(info.hProcess);
  return code;
}

TEST(InterruptWatchOnWindows, TheFirstConsoleEventIsReportedOnceAndNoneEndsTheProgram) {
  EXPECT_EQ(RunInANewConsole("watched"), 11u) << "10 plus the interrupts reported";
}

TEST(InterruptWatchOnWindows, OnceTheWatchHasGoneCtrlCEndsTheProgramAsBefore) {
  auto code = RunInANewConsole("then-unwatched");
  ASSERT_TRUE(code);
  // The system's own ending: STATUS_CONTROL_C_EXIT on Windows, 0 under Wine.
  EXPECT_NE(*code, 4u) << "the Ctrl-C did not end it";
}

}  // namespace
}  // namespace qv::appdev
