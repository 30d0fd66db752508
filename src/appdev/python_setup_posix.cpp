// Where POSIX systems keep the interpreter, the package cache and temporary folders.
#include <sys/stat.h>
#include <unistd.h>

#include "appdev/python_setup.h"

namespace qv::appdev {
namespace {

bool IsExecutableFile(const std::string& file) {
  struct stat st {};
  // stat follows symbolic links, so a link to an interpreter passes; the regular-file test is
  // needed because folders can carry execute permission too.
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::string DefaultPythonInterpreter(const Getenv& getenv) {
  if (auto venv = getenv("VIRTUAL_ENV"); venv && !venv->empty()) {
    std::string python = *venv + "/bin/python";
    // A stale VIRTUAL_ENV, whose bin/python is gone or not executable, falls through to the PATH
    // search.
    if (IsExecutableFile(python)) return python;
  }
  std::string path = getenv("PATH").value_or("");
  for (const char* name : {"python", "python3"}) {
    // The bare name is returned, not the path where it was found.
    if (FindOnPath(name, path)) return name;
  }
  return "python3";  // found nowhere: the reader's failure then names it
}

Result<std::string> PackageCacheRoot(const Getenv& getenv) {
  // An empty or relative value is passed over: XDG_CACHE_HOME=cache with HOME=/home/dev gives
  // /home/dev/.cache/quorvane.
  if (auto cache = getenv("XDG_CACHE_HOME"); cache && cache->starts_with('/')) {
    return *cache + "/quorvane";
  }
  if (auto home = getenv("HOME"); home && home->starts_with('/')) {
    return *home + "/.cache/quorvane";
  }
  return Fail("neither XDG_CACHE_HOME nor HOME names a folder");
}

std::vector<std::string> TemporaryRoots(const Getenv& getenv) {
  std::vector<std::string> roots;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (auto dir = getenv(name); dir && dir->starts_with('/')) roots.push_back(*dir);
  }
  // Added unconditionally and last, so the list is never empty.
  roots.emplace_back("/tmp");
  return roots;
}

}  // namespace qv::appdev
