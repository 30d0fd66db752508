#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdev/command.h"
#include "appdev/package_cache.h"
#include "appdev/python_environment.h"
#include "common/error.h"

/// Which Python the development session runs, and where it finds the app-engine package.
namespace qv::appdev {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

/// Longest the import check may take; an interpreter slower than this counts as lacking the
/// package, so that a stuck start-up hook never holds up the session.
inline constexpr std::chrono::seconds kPackageCheckTimeout{20};

/// The package's files as they were when the program was built.
std::vector<EmbeddedFile> BundledPackageFiles();

/// The interpreter to run when the developer names none: the active virtual environment's
/// ($VIRTUAL_ENV/bin/python), else "python", else "python3", the last two found through PATH.
/// On Windows %VIRTUAL_ENV%\Scripts\python.exe, else the file "python" names through PATH
/// and PATHEXT (python.exe, say), else "python".
std::string DefaultPythonInterpreter(const Getenv& getenv);

/// Whether `interpreter` imports the package by itself in the app process's environment (no
/// module path) and the current folder. False too when it cannot be started or exceeds `timeout`.
bool ImportsPackage(CommandExecutor& executor, const std::string& interpreter,
                    const std::string& path,
                    std::chrono::milliseconds timeout = kPackageCheckTimeout);

/// Where the bundled package is unpacked: $XDG_CACHE_HOME/quorvane, else $HOME/.cache/quorvane;
/// on Windows %LOCALAPPDATA%\quorvane. Only absolute folders count.
Result<std::string> PackageCacheRoot(const Getenv& getenv);

/// Where a private copy of the package may go when the cache cannot be trusted, best first:
/// $XDG_RUNTIME_DIR, $TMPDIR, /tmp; on Windows %TMP%, then %TEMP% (the order of
/// GetTempPathW). Only absolute folders count.
std::vector<std::string> TemporaryRoots(const Getenv& getenv);

/// The interpreter the reader and the app process run, and the folder that goes first on their
/// module path (PYTHONPATH).
struct PythonSetup {
  std::string interpreter;
  std::string module_path;       ///< empty when the interpreter has the package itself
  std::optional<Error> problem;  ///< why the bundled copy could not be offered
  /// A private copy made because the cache could not be trusted; removed with the last holder,
  /// so it is kept for as long as the session runs.
  std::shared_ptr<TemporaryFolder> temporary_copy;
};

/// The bundled copy offered before the import check has ended, and the check, which runs
/// meanwhile: `settle` waits for it and returns the module path to keep (empty when the
/// interpreter has the package, which wins).
struct PythonAhead {
  std::string interpreter;
  std::string module_path;
  std::function<std::string()> settle;
};

/// Starts the import check and offers the shared cache's copy at once; nothing when the cache
/// holds no trusted copy (ResolvePython then says why, or makes a private one).
std::optional<PythonAhead> ResolvePythonAhead(const std::string& requested, const Getenv& getenv,
                                              CommandExecutor& executor);

/// Chooses the interpreter (`requested` unless empty) and, when it cannot import the package,
/// offers the bundled copy. A package installed in the interpreter always wins.
PythonSetup ResolvePython(const std::string& requested, const Getenv& getenv,
                          CommandExecutor& executor);

}  // namespace qv::appdev
