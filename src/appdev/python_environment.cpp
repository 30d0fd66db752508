/*
 * Sets a Python command's environment, leaving PYTHONPATH alone rather than setting it to an empty
 * string.
 */
#include "appdev/python_environment.h"

namespace qv::appdev {

void SetPythonEnvironment(Command& cmd, const std::string& path, const std::string& module_path) {
  cmd.SetEnv("PYTHONUNBUFFERED", "1");
  cmd.SetEnv("PATH", path);
  if (!module_path.empty()) cmd.SetEnv("PYTHONPATH", module_path);
}

}  // namespace qv::appdev
