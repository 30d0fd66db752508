#include <unistd.h>

#include <cstdlib>

#include "cli/console.h"

namespace qv::cli {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool StartedOutsideConsole() { return false; }

// Terminals take the bytes as they are; nothing to switch.
struct ConsoleSession::Saved {};
ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

}  // namespace qv::cli
