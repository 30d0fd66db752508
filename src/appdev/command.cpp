#include "appdev/command.h"

#include <fmt/format.h>

#include "common/log.h"

namespace qv::appdev {
namespace {

// One read of the output; the pipes hold this much too.
constexpr std::size_t kCaptureReadBytes = 64 * 1024;

}  // namespace

Status CaptureOutput(ByteStream& stream, std::stop_token stop, const std::function<void()>& kill,
                     std::string& captured) {
  captured.clear();
  std::vector<char> buffer(kCaptureReadBytes);
  // Reading ends with the process, or with the stop while it runs.
  while (auto n = stream.Read(buffer.data(), buffer.size(), stop)) {
    if (*n == 0) break;
    if (captured.size() + *n > kMaxCapturedOutput) {
      kill();
      return Fail(Errorf("output exceeds {} bytes", kMaxCapturedOutput));
    }
    captured.append(buffer.data(), *n);
  }
  return {};
}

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
