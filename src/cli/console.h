#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::cli {

// What the program's entry point takes from the process and its console, one implementation per
// system. Only main() calls these: below it, commands get what it read through their Context.

/// Whether `fd` is a terminal: on Windows a console, not just any character device (the null
/// device is one).
bool IsTerminal(int fd);

/// The program's arguments after its own name, as UTF-8: `argv` as it is on POSIX systems; on
/// Windows the wide command line, split as the C runtime splits it (`argv` there is in the ANSI
/// code page, which cannot hold every name).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// One variable of the process's environment as UTF-8 (read wide on Windows); nullopt when unset.
std::optional<std::string> EnvironmentVariable(const std::string& name);

/// Whether the program was started by the file manager rather than from a console: on Windows a
/// console that was made for this process alone. Never on POSIX systems.
bool StartedOutsideConsole();

/// For as long as it lives, standard output and error carry the program's bytes unchanged (on
/// Windows binary mode: no "\r" added before "\n") and a console interprets the escape sequences
/// written to them (virtual terminal processing turned on); the console's modes come back after.
class ConsoleSession {
 public:
  ConsoleSession();
  ~ConsoleSession();
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace qv::cli
