#include "appdev/python_setup.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/log.h"

namespace qv::appdev {
namespace {

// Output is sent to the null device before the import, so that a package that prints while it
// loads cannot flood the check.
constexpr std::string_view kImportCheck =
    "import os; fd = os.open(os.devnull, os.O_WRONLY); os.dup2(fd, 1); os.dup2(fd, 2); "
    "import quorvane.__main__";

}  // namespace

bool ImportsPackage(CommandExecutor& executor, const std::string& interpreter,
                    const std::string& path, std::chrono::milliseconds timeout) {
  auto check = executor.Create(interpreter, {"-c", std::string(kImportCheck)});
  SetPythonEnvironment(*check, path, "");
  std::mutex mutex;
  std::condition_variable_any ended;
  std::jthread watchdog([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, stop, timeout, [] { return false; });
    if (!stop.stop_requested()) check->Kill();
  });
  std::string ignored;
  Status imported = check->Output(ignored);
  watchdog.request_stop();
  if (!imported) {
    log::Debug("interpreter lacks the package",
               {{"python", interpreter}, {"error", imported.error()}});
  }
  return imported.has_value();
}

std::optional<PythonAhead> ResolvePythonAhead(const std::string& requested, const Getenv& getenv,
                                              CommandExecutor& executor) {
  auto root = PackageCacheRoot(getenv);
  if (!root) return std::nullopt;
  auto copy = UnpackPackage(*root, BundledPackageFiles());
  // A private copy is removed with its holder: only the shared one outlives this call.
  if (!copy || copy->temporary) return std::nullopt;
  std::string interpreter = requested.empty() ? DefaultPythonInterpreter(getenv) : requested;
  // The future's end waits for the check, so the executor it runs through (the caller's)
  // outlives it as long as the last holder of `settle` goes first.
  auto imports =
      std::async(std::launch::async, [&executor, interpreter, path = getenv("PATH").value_or("")] {
        return ImportsPackage(executor, interpreter, path);
      }).share();
  return PythonAhead{
      .interpreter = std::move(interpreter),
      .module_path = copy->folder,
      .settle = [imports, folder = copy->folder] { return imports.get() ? std::string() : folder; },
  };
}

PythonSetup ResolvePython(const std::string& requested, const Getenv& getenv,
                          CommandExecutor& executor) {
  PythonSetup setup{.interpreter =
                        requested.empty() ? DefaultPythonInterpreter(getenv) : requested};
  if (ImportsPackage(executor, setup.interpreter, getenv("PATH").value_or(""))) return setup;
  auto root = PackageCacheRoot(getenv);
  if (!root) {
    setup.problem = root.error();
    return setup;
  }
  auto unpacked = UnpackPackage(*root, BundledPackageFiles(), TemporaryRoots(getenv));
  if (!unpacked) {
    setup.problem = unpacked.error();
    return setup;
  }
  setup.module_path = std::move(unpacked->folder);
  setup.temporary_copy = std::move(unpacked->temporary);
  return setup;
}

}  // namespace qv::appdev
