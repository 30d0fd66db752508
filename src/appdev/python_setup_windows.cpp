// Where Windows keeps the interpreter, the package cache and temporary folders.
#include <cctype>
#include <filesystem>
#include <system_error>

#include "appdev/python_setup.h"
#include "common/utf16.h"

namespace qv::appdev {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive's folder (C:\...) or a share's (\\server\share): a relative one, or one on the current
// drive, would change with the working folder.
std::optional<std::string> AbsoluteFolder(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string& v = *value;
  const bool drive = v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) &&
                     v[1] == ':' && IsSeparator(v[2]);
  const bool share = v.size() >= 3 && IsSeparator(v[0]) && IsSeparator(v[1]) && !IsSeparator(v[2]);
  if (!drive && !share) return std::nullopt;
  return value;
}

std::string InFolder(std::string folder, std::string_view name) {
  if (!folder.ends_with('\\') && !folder.ends_with('/')) folder += '\\';
  return folder + std::string(name);
}

}  // namespace

std::string DefaultPythonInterpreter(const Getenv& getenv) {
  if (auto venv = getenv("VIRTUAL_ENV"); venv && !venv->empty()) {
    std::string python = InFolder(*venv, "Scripts\\python.exe");
    std::error_code error;
    if (std::filesystem::is_regular_file(PathFromUtf8(python), error)) return python;
  }
  const std::string path = getenv("PATH").value_or("");
  const std::string extensions = getenv("PATHEXT").value_or(std::string(kDefaultPathExtensions));
  if (auto found = FindOnPath("python", path, extensions)) return *found;
  return "python";  // found nowhere: the reader's failure then names it
}

Result<std::string> PackageCacheRoot(const Getenv& getenv) {
  if (auto local = AbsoluteFolder(getenv("LOCALAPPDATA"))) return InFolder(*local, "quorvane");
  return Fail("LOCALAPPDATA names no folder");
}

std::vector<std::string> TemporaryRoots(const Getenv& getenv) {
  std::vector<std::string> roots;
  for (const char* name : {"TMP", "TEMP"}) {
    if (auto dir = AbsoluteFolder(getenv(name))) roots.push_back(*dir);
  }
  return roots;
}

}  // namespace qv::appdev
