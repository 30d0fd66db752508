/*
 * Runs a child program on POSIX with its standard streams on pipes and collects what it writes and
 * how it ends. One poll loop on the calling thread feeds the input and reads both outputs, so that
 * a child blocked on one full pipe does not stall the rest. The loop ends when both outputs reach
 * end of file or the drain period after a kill has passed; then the child is reaped under the same
 * deadline.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace qv::testing {

namespace {

// After the kill, how long the pipes may stay open: a process that left the group (setsid) may
// still hold them, and what it writes is not waited for.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // input open and never see it end. The copies that dup2 makes on 0, 1 and 2 do not carry the
  // flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // Skipping the names in extra_env keeps each from occurring twice: an inherited PATH is
    // dropped here and the new one appended below.
    if (!options.extra_env.contains(key)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : options.extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not change until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A process group of its own, so that the time-out ends what the child started too (which may
  // hold the pipes open).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child lead a group whose ID is its own process ID, which kill(-pid) below
  // relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the matching output would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(strerror(rc)));

  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  const std::string& input = options.stdin_text;
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    // POLLOUT promises only some room: a blocking write of 200 KiB could wait on the child while
    // its output goes unread.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  std::optional<std::chrono::steady_clock::time_point> killed_at;
  const auto kill_group = [&] {
    if (killed_at) return;
    kill(-pid, SIGKILL);
    killed_at = std::chrono::steady_clock::now();
  };
  while ((out_open || err_open) &&
         !(killed_at && std::chrono::steady_clock::now() - *killed_at > kDrainAfterKill)) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    // Waking every 100 ms lets the deadline be noticed even when the child is silent.
    int ready = poll(fds.data(), fds.size(), 100);
    if (std::chrono::steady_clock::now() > deadline) kill_group();
    if (ready <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_pipe[1]) {
        ssize_t n = write(p.fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          close(in_pipe[1]);
          in_pipe[1] = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(p.fd, buffer, sizeof buffer);
      std::string& sink = p.fd == out_pipe[0] ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
        if (p.fd == out_pipe[0] && options.on_output) options.on_output(pid, result.out);
      } else {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  // The child may have closed both streams and gone on.
  int wstatus = 0;
  pid_t waited = 0;
  // WNOHANG with short sleeps bounds the wait, which waitpid alone cannot do.
  while ((waited = waitpid(pid, &wstatus, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waited == 0) {
    kill_group();
    waitpid(pid, &wstatus, 0);
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace qv::testing
