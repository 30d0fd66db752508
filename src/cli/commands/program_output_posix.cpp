/*
 * Runs another program and returns what it wrote to standard output, or an error when it cannot
 * start, takes too long, writes too much or does not exit with 0. FindProgram turns a name into a
 * path; CaptureOutput spawns a path, reads its pipe to the end and then reaps the child. One
 * deadline covers both the reading and the wait for the exit. An overrun of time or size is held
 * in `cut_off` until the child has been killed and reaped, and only then returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "appdev/command.h"
#include "cli/commands/program_output.h"
#include "common/unique_fd.h"

extern char** environ;

namespace qv::cli {

namespace {

// How often a process that closed its output is looked at until it ends or its time is up.
constexpr std::chrono::milliseconds kEndPoll{10};

}  // namespace

Result<std::string> FindProgram(const std::string& name,
                                const std::optional<std::string>& search_path) {
  std::optional<std::string> found;
  if (search_path) found = appdev::FindOnPath(name, *search_path);
  if (!found) return Fail(Errorf("{} not found", name));
  return *found;
}

Result<std::string> CaptureOutput(const std::string& program, std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added. The closing of higher
  // descriptors comes last because the dup2 still needs the original write end.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions,
                                           STDERR_FILENO + 1);  // only 0-2 are the child's
  // The pointers lead into the strings of `args`, so `args` must not change before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.Reset();  // the child's copy is the only writer left: its end is our end of file
  // posix_spawn returns its error number instead of setting errno, hence `rc` here.
  if (rc != 0) return Fail(Errorf("starting {}: {}", program, std::strerror(rc)));
  std::string output;
  std::optional<Error> cut_off;
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
  char buffer[4096];
  for (;;) {
    // Rounded down, so less than 1 ms left counts as time-out. A negative rest must not reach
    // poll, which would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{read_end.Get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      cut_off = Errorf("{} gave no answer within {} s", program, kProgramTimeout.count());
      break;
    }
    ssize_t n = ::read(read_end.Get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() > kMaxProgramOutput) {
        cut_off = Errorf("{} wrote more than {} bytes", program, kMaxProgramOutput);
        break;
      }
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  read_end.Reset();
  int status = 0;
  // A process that closed its output may still run: it gets what is left of the time.
  while (!cut_off) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      cut_off = Errorf("{} gave no answer within {} s", program, kProgramTimeout.count());
      break;
    }
    std::this_thread::sleep_for(kEndPoll);
  }
  // `cut_off` is set only while the child has not been reaped, so `pid` still belongs to it.
  if (cut_off) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (cut_off) return Fail(*cut_off);
  // The message shows the raw wait status: on Linux, exit code 1 appears as 0x100.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} ended with status {:#x}", program, status));
  }
  return output;
}

}  // namespace qv::cli
