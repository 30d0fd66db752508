#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/context.h"
#include "common/error.h"

namespace qv::cli {

struct DevOptions {
  std::string port = "7001";
  std::string host = "127.0.0.1";
  std::string python;  // empty: chosen by appdev::DefaultPythonInterpreter
  bool open = false;
  bool watch_imports = false;
  std::string module_path;  // from MODULE:CLASS
  std::string class_name;
};

struct AppLocation {
  std::string module_path;
  std::string class_name;
};

/// Splits MODULE:CLASS; empty pieces are accepted.
Result<AppLocation> ParseAppLocation(std::string_view text);
/// The argument rule of `dev`: exactly one MODULE:CLASS word.
Status CheckDevArgs(const std::vector<std::string>& args);

void RegisterDev(Command& parent, Context& ctx);
int RunDev(const DevOptions& options, Context& ctx);

}  // namespace qv::cli
