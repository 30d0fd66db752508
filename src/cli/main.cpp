#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/root.h"
#include "common/panic.h"

namespace {

std::optional<std::string> LookupEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int Main(int argc, char** argv) {
  qv::cli::Context ctx{
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .stdin_is_terminal = isatty(STDIN_FILENO) == 1,
      .stdout_is_terminal = isatty(STDOUT_FILENO) == 1,
      .getenv = LookupEnvironment,
      .settings = qv::Settings::Load(LookupEnvironment),
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return qv::cli::Execute(args, ctx);
  } catch (const qv::ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    std::cerr << "panic: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = Main(argc, argv);
  std::cout.flush();
  return status;
}
