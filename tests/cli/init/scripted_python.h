#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/utf16.h"

namespace qv::cli::testing {

/// The stand-in interpreter (scripted_python.cpp) as the children of this process see it: the
/// steps it follows are written to a file in `dir`, named to it by QV_PYTHON_STEPS.
class ScriptedPython {
 public:
  explicit ScriptedPython(const std::filesystem::path& dir) : steps_(dir / "python.steps") {
    const std::string value = Utf8FromPath(steps_);
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"QV_PYTHON_STEPS", utf16::FromUtf8(value).c_str());
#else
    ::setenv("QV_PYTHON_STEPS", value.c_str(), 1);
#endif
  }

  void Steps(const std::vector<std::string>& steps) const {
    std::ofstream file(steps_, std::ios::binary | std::ios::trunc);
    for (const std::string& step : steps) file << step << "\n";
  }

  /// Its folder, for a PATH value.
  static std::string Folder() {
    return Utf8FromPath(PathFromUtf8(QV_SCRIPTED_PYTHON).parent_path());
  }
  /// "python", or "python.exe" on Windows.
  static std::string FileName() {
    return Utf8FromPath(PathFromUtf8(QV_SCRIPTED_PYTHON).filename());
  }

 private:
  std::filesystem::path steps_;
};

}  // namespace qv::cli::testing
