/*
 * Starts a browser as a separate process on a given address. The environment is checked first,
 * then an argument list is built from it and handed straight to posix_spawnp, with the standard
 * streams on /dev/null. Success means only that the process was started; its exit status is
 * collected by a detached thread and dropped.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/browser.h"

extern char** environ;

namespace qv::auth {
namespace {

// A variable that is present but empty counts as not set.
bool Set(const Environment& getenv, const char* name) {
  auto value = getenv(name);
  return value && !value->empty();
}

std::vector<std::string> BrowserCommand(const std::string& url, const Environment& getenv) {
  std::vector<std::string> argv;
  if (auto browser = getenv("BROWSER"); browser && !browser->empty()) {
    // With "firefox --new-tab %s:lynx" only the part before the colon is used, giving firefox,
    // --new-tab and the address.
    std::string first = browser->substr(0, browser->find(':'));
    std::istringstream words(first);
    bool placed = false;
    for (std::string word; words >> word;) {
      if (auto at = word.find("%s"); at != std::string::npos) {
        word.replace(at, 2, url);
        placed = true;
      }
      argv.push_back(word);
    }
    if (!argv.empty() && !placed) argv.push_back(url);
  }
  // Reached also when BROWSER holds only blanks or begins with a colon, since no word comes out of
  // it.
  if (argv.empty()) argv = {"xdg-open", url};
  return argv;
}

}  // namespace

Status OpenInBrowser(const std::string& url, const Environment& getenv) {
  // Tested before BROWSER, so a browser configured there does not lift the refusal.
  if (Set(getenv, "SSH_CONNECTION") || Set(getenv, "SSH_TTY") || Set(getenv, "SSH_CLIENT")) {
    return Fail("no browser can be opened from an SSH session");
  }
  if (!Set(getenv, "BROWSER") && !Set(getenv, "DISPLAY") && !Set(getenv, "WAYLAND_DISPLAY")) {
    return Fail("no display to open a browser on");
  }
  std::vector<std::string> args = BrowserCommand(url, getenv);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The browser must not write into our terminal or read the Enter key meant for us.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of ours (sockets, the credential store's connection) goes to the browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // In a session of its own the browser does not get the terminal's Ctrl-C.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The error number is the return value; errno is not used.
  int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return Fail(Errorf("cannot start {}: {}", args[0], std::strerror(failed)));
  // Reaped in the background so that a long login leaves no zombie behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

Status StartBrowserCommand(const std::string& url, const Environment& getenv) {
  return OpenInBrowser(url, getenv);
}

}  // namespace qv::auth
