#include "appdev/command.h"

#include <fmt/format.h>

#include "common/log.h"

namespace qv::appdev {

void ExecCommand::SetEnv(const std::string& key, const std::string& value) {
  env_.push_back(fmt::format("{}={}", key, value));
  env_set_ = true;
}

std::vector<std::string> ExecCommand::Environment() const {
  return env_set_ ? env_ : InheritedEnvironment();
}

std::shared_ptr<Command> ExecCommandExecutor::Create(const std::string& name,
                                                     const std::vector<std::string>& args) {
  log::Debug("creating command", {{"name", name}, {"args", args}});
  return std::make_shared<ExecCommand>(name, args);
}

}  // namespace qv::appdev
