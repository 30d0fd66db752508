#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct ProcessResult {
  /// The exit status; on POSIX 128 + the signal for a process a signal ended, on Windows the
  /// whole exit code (a crash's NTSTATUS, 0xC0000005 say, as a negative number).
  int status = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string stdin_text;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> extra_env;  // added to (or replacing in) this environment
  /// The child is killed after this, on Windows with all it started (its Job object); its
  /// status is then 137 on both systems.
  std::chrono::seconds timeout{60};
  /// Called with the child's process ID and its standard output so far, each time more of it
  /// arrives: a test may signal the child from here at a given point of its work. On Windows it
  /// runs on a thread reading the output, while RunProcess waits.
  std::function<void(int pid, const std::string& out)> on_output;
};

/// Environment entries that keep a program from opening a browser or taking this session's
/// display or SSH connection into account, whatever the test runner's own environment holds.
inline std::map<std::string, std::string> NoBrowserEnvironment() {
  return {{"BROWSER", ""},        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
          {"SSH_CONNECTION", ""}, {"SSH_TTY", ""}, {"SSH_CLIENT", ""}};
}

/// Runs a program to its end with separate standard output and error.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace qv::testing
