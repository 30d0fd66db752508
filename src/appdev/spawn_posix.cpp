/*
 * Starts a program with posix_spawnp in a new process group, with default signal handling and the
 * caller's arguments, environment and file actions, and returns its pid or the failure.
 */
#include "appdev/spawn_posix.h"

#include <signal.h>

#include <cstring>

namespace qv::appdev {
namespace {

// posix_spawn takes mutable strings; these copies are the child's argument list and environment.
std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  // The pointers borrow from texts, which must stay alive and unchanged while they are used.
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> SpawnInGroupOfItsOwn(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env,
                                   const posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec; without these two settings the child
  // could be deaf to a signal its parent blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Zero makes the child's own pid the group id, so one signal to the group also reaches
  // descendants that stay in it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args_copy = args;
  std::vector<std::string> env_copy = env;
  std::vector<char*> argv = NullTerminated(args_copy);
  std::vector<char*> envp = NullTerminated(env_copy);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // The error number is the return value, so errno is not consulted.
  if (rc != 0) return Fail(Errorf("exec: \"{}\": {}", program, std::strerror(rc)));
  return pid;
}

}  // namespace qv::appdev
