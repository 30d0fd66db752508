#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/context.h"
#include "common/error.h"
#include "platform/operations.h"
#include "project/library.h"

namespace qv::cli {

struct InitOptions {
  std::string name;
  std::string description;
  std::string app_library;
  std::string app_file;
  std::string requirements_file;
};

/// Registers a new app with the platform (the manifest built from the tool is what is sent)
/// and answers the platform's record of it.
using CreateAppFunc = std::function<Result<platform::App>(const project::Tool&)>;

struct InitDeps {
  CreateAppFunc create_app;
  int terminal_fd = 0;  ///< the terminal the wizard reads keys from when stdin is one
};

void RegisterInit(Command& parent, Context& ctx);

/// Turns the working directory into an app project. Every outcome is reported on ctx.out;
/// the status is always 0.
int RunInit(const InitOptions& options, Context& ctx, const InitDeps& deps);

/// Runs "python -V", found through `search_path` (a PATH value), and reads the version from its
/// standard output: "could not detect Python" when it cannot run or fails, "could not detect
/// python version" when the output names none.
Result<std::string> DetectPythonVersion(const std::optional<std::string>& search_path);

/// The major.minor version in the output of "python -V".
Result<std::string> PythonVersionFromOutput(std::string_view output);

/// Writes the project files in their order; messages about them go to `out`.
Status BootstrapFiles(const std::string& app_id, const project::Tool& tool, std::ostream& out);

}  // namespace qv::cli
