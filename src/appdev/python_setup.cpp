#include "appdev/python_setup.h"

#include <condition_variable>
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
