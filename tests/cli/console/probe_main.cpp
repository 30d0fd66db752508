// A program for the console tests to start: it reports what the entry point's helpers see in a
// process of its own, on the console it shares with the test.
#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>

#include "cli/console.h"
#include "common/remove_on_signal.h"
#include "common/utf16.h"

int main(int argc, char** argv) {
  qv::cli::ConsoleSession console;
  std::vector<std::string> args = qv::cli::ProgramArguments(argc, argv);
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode == "outside") {
    std::cout << (qv::cli::StartedOutsideConsole() ? "outside" : "inside") << "\n";
    return 0;
  }
  if (mode == "echo") {
    // Each argument and the variable QV_PROBE, a line each, as the program reads them.
    for (std::size_t i = 1; i < args.size(); ++i) std::cout << args[i] << "\n";
    std::cout << qv::cli::EnvironmentVariable("QV_PROBE").value_or("(unset)") << "\n";
    std::cout << (qv::cli::EnvironmentVariable("QV_PROBE_UNSET") ? "set" : "unset") << "\n";
    return 0;
  }
  if (mode == "hold" && args.size() == 2) {
    // Makes the file, guards it, says so and waits to be ended by a console event.
    qv::RemoveOnSignal guard(args[1].c_str());
    std::ofstream(qv::PathFromUtf8(args[1]), std::ios::binary) << "archive";
    std::cout << "ready\n";
    std::cout.flush();
    ::Sleep(60 * 1000);
    return 3;
  }
  return 2;
}
