// `quorvane dev` through the built binary: real Python, real signals, a real terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/descriptors.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qv::appdev {
namespace {

using qv::testing::TempDir;
using qv::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Bound on waiting for output that should come; reaching it is a failure, not a measurement.
constexpr int kPatienceMillis = 60000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A loopback port that was free a moment ago.
unsigned FreePort() { return qv::testing::LoopbackListener().port(); }

/// The binary running `dev`, its standard output on a pipe or on a pseudo-terminal; started
/// through `wrapper` (a program and its arguments, which ends by running the rest) when given.
class DevProcess {
 public:
  DevProcess(std::vector<std::string> args, bool terminal = false,
             std::vector<std::string> extra_env = {}, std::vector<std::string> wrapper = {}) {
    int child_out = -1;
    if (terminal) {
      int slave = -1;
      EXPECT_EQ(openpty(&read_fd_, &slave, nullptr, nullptr, nullptr), 0);
      child_out = slave;
    } else {
      int fds[2];
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      read_fd_ = fds[0];
      child_out = fds[1];
    }
    fcntl(read_fd_, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = wrapper;
    argv_text.push_back(QV_BINARY);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    auto replaced = [&extra_env](std::string_view entry) {
      if (entry.starts_with("NO_COLOR=")) return true;
      for (const auto& extra : extra_env) {
        if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
          return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (!replaced(*e)) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(
        posix_spawn(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data()),
        0);
    posix_spawn_file_actions_destroy(&actions);
    close(child_out);
  }

  ~DevProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(read_fd_);
  }

  /// Reads until `text` has appeared; false at the end of output or after the patience bound.
  bool WaitForText(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(200)) return false;
    }
    return true;
  }

  /// Reads until `text` has appeared anywhere after the first `before`: for lines between which
  /// the app's own output may come.
  bool WaitForText(std::string_view before, std::string_view text) {
    if (!WaitForText(before)) return false;
    const std::size_t from = output_.find(before) + before.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(200)) return false;
    }
    return true;
  }

  /// Waits for the process to end, reading what is left; the exit status, or -1 on a hang.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
    while (std::chrono::steady_clock::now() < deadline) {
      ReadSome(50);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        while (ReadSome(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  const std::string& Output() const { return output_; }

 private:
  /// False when the stream has ended (or, on a terminal, the other side has gone).
  bool ReadSome(int timeout_millis) {
    pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, timeout_millis) <= 0) return true;
    char buffer[4096];
    ssize_t n = read(read_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, n);
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int read_fd_ = -1;
  std::string output_;
};

/// App processes (`python -m quorvane run ...`) whose command line mentions `marker`.
int AppProcessesFor(const std::string& marker) {
  const std::string run("quorvane\0run\0", 13);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    if (cmdline.find(marker) != std::string::npos && cmdline.find(run) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

/// The argument list of the one app process whose command line mentions `marker`; empty when
/// there is none.
std::vector<std::string> AppProcessArgs(const std::string& marker) {
  const std::string run("quorvane\0run\0", 13);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    if (cmdline.find(marker) == std::string::npos || cmdline.find(run) == std::string::npos)
      continue;
    std::vector<std::string> args;
    for (std::size_t start = 0; start < cmdline.size();) {
      std::size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  return {};
}

/// POSTs a GraphQL query to the dev server and returns the whole HTTP response.
std::string Query(const std::string& port, const std::string& query) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server starts beside the first cycle; nothing says it listens before the app runs.
  for (int attempt = 0; connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
       ++attempt) {
    if (attempt * 50 > kPatienceMillis) {
      close(fd);
      return "connect failed";
    }
    close(fd);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    usleep(50 * 1000);
  }
  std::string body = R"({"query": ")" + query + R"("})";
  std::string request = "POST /query HTTP/1.1\r\nHost: localhost:" + port +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  [[maybe_unused]] auto sent = write(fd, request.data(), request.size());
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
  close(fd);
  return response;
}

struct DevFixture {
  TempDir dir;
  std::string app = dir / "app.py";
  std::string python = dir / "python";
  std::string port = std::to_string(FreePort());

  DevFixture() {
    WriteFile(app, ReadFile(QV_EXAMPLES_DIR "/counter/app.py"));
    // The app process gets only PATH and PYTHONUNBUFFERED; the package path comes from here.
    WriteFile(python, "#!/bin/sh\nPYTHONPATH=" QV_PYTHON_SOURCE_DIR " exec " QV_PYTHON " \"$@\"\n");
    chmod(python.c_str(), 0755);
  }
  std::vector<std::string> Args(const std::string& location) {
    return {"dev", "--port", port, "--python", python, location};
  }
};

TEST(DevCommand, RunsTheAppAndStopsOnInterrupt) {
  DevFixture f;
  DevProcess dev(f.Args(f.app + ":MyApp"));
  const std::string waiting = "Waiting for changes to '" + f.app + "'...\n";
  ASSERT_TRUE(dev.WaitForText(waiting)) << dev.Output();
  // The app's own lines may come before the waiting line, never before "Started".
  const std::string head = "Starting " + f.app + ":MyApp app at http://localhost:" + f.port +
                           "\nStarted " + f.app + ":MyApp\n";
  EXPECT_TRUE(dev.Output().starts_with(head)) << dev.Output();
  EXPECT_NE(dev.Output().find(waiting, head.size()), std::string::npos) << dev.Output();
  // The app process is up and was given the port in its API address.
  ASSERT_TRUE(dev.WaitForText("http://127.0.0.1:" + f.port + "/query")) << dev.Output();
  EXPECT_EQ(AppProcessesFor(f.app), 1);

  dev.Signal(SIGINT);
  dev.Signal(SIGINT);  // a second interrupt changes nothing
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
  const std::string& out = dev.Output();
  auto first = out.find("Stopping development server\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("Stopping development server", first + 1), std::string::npos) << out;
  EXPECT_EQ(AppProcessesFor(f.app), 0) << "the app process is stopped with the session";
}

TEST(DevCommand, SaveRestartsTheApp) {
  DevFixture f;
  DevProcess dev(f.Args(f.app + ":MyApp"));
  ASSERT_TRUE(dev.WaitForText("Waiting for changes")) << dev.Output();
  // Saved by rename, as many editors do.
  std::string text = ReadFile(f.app);
  text.replace(text.find("\tcount: float"), 0, "\tnote: str\n");
  WriteFile(f.dir / "app.py.tmp", text);
  ASSERT_EQ(std::rename((f.dir / "app.py.tmp").c_str(), f.app.c_str()), 0);
  ASSERT_TRUE(dev.WaitForText(
      "File '" + f.app + "' changed, restarting app...\nStarted " + f.app + ":MyApp\n",
      "Waiting for changes"))
      << dev.Output();
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
  EXPECT_EQ(AppProcessesFor(f.app), 0);
}

TEST(DevCommand, TheApiServesTheSessionTheRunnerKeeps) {
  DevFixture f;
  DevProcess dev(f.Args(f.app + ":MyApp"));
  ASSERT_TRUE(dev.WaitForText("Waiting for changes")) << dev.Output();
  const std::string query = "{ toolSession(id: \\\"0\\\") { name allElements { name label } } }";
  std::string before = Query(f.port, query);
  EXPECT_THAT(before, HasSubstr(R"("name":"MyApp")")) << before;
  EXPECT_THAT(before, HasSubstr(R"({"name":"count","label":"Count"})")) << before;
  EXPECT_THAT(before, Not(HasSubstr("note")));

  std::string text = ReadFile(f.app);
  text.replace(text.find("\tcount: float"), 0, "\tnote: str\n");
  WriteFile(f.app, text);
  ASSERT_TRUE(dev.WaitForText("restarting app...\nStarted")) << dev.Output();
  std::string after = Query(f.port, query);
  EXPECT_THAT(after, HasSubstr(R"({"name":"note","label":"Note"})")) << after;

  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

/// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DevCommand, NothingFollowsTheStoppingLine) {
  struct Case {
    std::string name;
    std::string app;  // empty: the counter example
    bool save_before_stop;
  };
  const std::vector<Case> cases = {
      // The app answers SIGTERM with a line of its own ("quorvane: stopped").
      {"running app", "", false},
      // A save while the reader is stuck leaves a restart under way when the signal comes.
      {"app stuck at import, then saved", "import time\ntime.sleep(600)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevFixture f;
    if (!c.app.empty()) WriteFile(f.app, c.app);
    DevProcess dev(f.Args(f.app + ":MyApp"));
    if (c.app.empty()) {
      ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
    } else {
      ASSERT_TRUE(dev.WaitForText("Starting ")) << dev.Output();
    }
    if (c.save_before_stop) {
      usleep(1100 * 1000);  // past the watcher's one-second interval, so the save is announced
      WriteFile(f.app, c.app + "# saved\n");
      ASSERT_TRUE(dev.WaitForText("restarting app...")) << dev.Output();
    }
    dev.Signal(SIGINT);
    EXPECT_EQ(dev.Wait(), 0) << dev.Output();
    auto lines = Lines(dev.Output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopping development server") << dev.Output();
    EXPECT_EQ(AppProcessesFor(f.app), 0);
  }
}

TEST(DevCommand, ASaveThatFixesAnAppStuckAtImportRunsIt) {
  DevFixture f;
  const std::string good = ReadFile(f.app);
  WriteFile(f.app, "import time\ntime.sleep(600)\n" + good);
  DevProcess dev(f.Args(f.app + ":MyApp"));
  ASSERT_TRUE(dev.WaitForText("Starting ")) << dev.Output();
  usleep(1100 * 1000);
  WriteFile(f.app, good);
  ASSERT_TRUE(
      dev.WaitForText("restarting app...\nStarted " + f.app + ":MyApp\n", "Waiting for changes"))
      << dev.Output();
  ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
  EXPECT_EQ(AppProcessesFor(f.app), 1);
  dev.Signal(SIGTERM);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

TEST(DevCommand, OpenShowsTheUiInTheBrowserWhereThereIsOne) {
  DevFixture f;
  const std::string opened = f.dir / "opened";
  const std::string browser = f.dir / "browser";
  WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + opened + ".tmp\"; mv \"" + opened +
                         ".tmp\" \"" + opened + "\"\n");
  chmod(browser.c_str(), 0755);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"$BROWSER",
       {"BROWSER=" + browser, "DISPLAY=", "SSH_CONNECTION=", "SSH_TTY=", "SSH_CLIENT="},
       true},
      {"no display",
       {"BROWSER=", "DISPLAY=", "WAYLAND_DISPLAY=", "SSH_CONNECTION=", "SSH_TTY=", "SSH_CLIENT="},
       false},
      {"over SSH", {"BROWSER=" + browser, "SSH_CONNECTION=10.0.0.1 1 10.0.0.2 22"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(opened.c_str());
    auto args = f.Args(f.app + ":MyApp");
    args.insert(args.begin() + 1, "--open");
    DevProcess dev(args, false, c.env);
    ASSERT_TRUE(dev.WaitForText("Waiting for changes")) << dev.Output();
    if (c.opens) {
      for (int i = 0; ReadFile(opened).empty(); ++i) {
        ASSERT_LT(i, kPatienceMillis / 10) << "the browser was not started";
        usleep(10 * 1000);
      }
      EXPECT_EQ(ReadFile(opened), "http://127.0.0.1:" + f.port + "/\n");
    }
    dev.Signal(SIGINT);
    EXPECT_EQ(dev.Wait(), 0) << dev.Output();
    if (!c.opens) {
      EXPECT_EQ(ReadFile(opened), "");
    }
    // Whether or not a browser was shown, the console says nothing about it.
    EXPECT_THAT(dev.Output(), Not(HasSubstr("browser"))) << dev.Output();
    EXPECT_EQ(Lines(dev.Output()).front(),
              "Starting " + f.app + ":MyApp app at http://localhost:" + f.port);
  }
}

/// The first group of `pattern` in `text`, or "".
std::string Capture(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return "";
  return match[1];
}

// The starter app on interpreters that lack the package: `dev` offers its bundled copy, and the
// app reads, runs and answers an action.
TEST(DevCommand, StarterAppRunsOnInterpretersWithoutThePackage) {
  struct Case {
    std::string name;
    bool venv;  // a fresh virtual environment, active, and no --python
  };
  for (const Case& c : {Case{"fresh virtual environment", true}, Case{"system python3", false}}) {
    SCOPED_TRACE(c.name);
    DevFixture f;
    const std::string venv = f.dir / "venv", cache = f.dir / "cache";
    std::vector<std::string> args{"dev", "--port", f.port};
    std::vector<std::string> env{"XDG_CACHE_HOME=" + cache, "PYTHONPATH="};
    std::string interpreter = QV_PYTHON;
    if (c.venv) {
      ASSERT_EQ(std::system((std::string(QV_PYTHON) + " -m venv --without-pip " + venv).c_str()),
                0);
      env.push_back("VIRTUAL_ENV=" + venv);
      interpreter = venv + "/bin/python";
    } else {
      args.insert(args.end(), {"--python", QV_PYTHON});
      env.push_back("VIRTUAL_ENV=");
    }
    args.push_back(f.app + ":MyApp");
    DevProcess dev(args, false, env);
    ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
    EXPECT_THAT(dev.Output(), Not(HasSubstr("No module named")));
    auto app = AppProcessArgs(f.app);
    ASSERT_FALSE(app.empty());
    EXPECT_EQ(app.front(), interpreter);
    EXPECT_TRUE(std::filesystem::exists(cache + "/quorvane/python")) << "unpacked into the cache";

    const std::string read =
        "{ toolSession(id: \\\"0\\\") { clientID allElements { id name ... on NumberField { value "
        "} } } }";
    std::string session = Query(f.port, read);
    std::string client = Capture(session, R"re("clientID":"([^"]+)")re");
    std::string step = Capture(session, R"re("id":"(\d+)","name":"step")re");
    std::string increment = Capture(session, R"re("id":"(\d+)","name":"increment")re");
    ASSERT_FALSE(client.empty() || step.empty() || increment.empty()) << session;
    const std::string update = "mutation { elementUpdate(toolSessionId: \\\"0\\\", clientId: \\\"" +
                               client + "\\\", element: {elementID: \\\"" + step +
                               "\\\", sliderValue: 3}) { id } }";
    const std::string trigger =
        "mutation { elementTrigger(toolSessionId: \\\"0\\\", clientId: \\\"" + client +
        "\\\", actionElementId: \\\"" + increment + "\\\") { id } }";
    // The app logs that it is connected once it has asked for the events, which the server may
    // register a moment later: what is sent before then never reaches the app. So the step and
    // the action are sent again until the app has run the action and sent the new count back.
    std::string count = "0";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
    while (count == "0" && std::chrono::steady_clock::now() < deadline) {
      std::string updated = Query(f.port, update);
      ASSERT_THAT(updated, HasSubstr(R"("elementUpdate":{"id")")) << updated;
      std::string triggered = Query(f.port, trigger);
      ASSERT_THAT(triggered, HasSubstr(R"("elementTrigger":{"id")")) << triggered;
      for (int i = 0; i < 20 && count == "0"; ++i) {
        usleep(100 * 1000);
        count = Capture(Query(f.port, read), R"re("name":"count","value":([0-9.]+))re");
      }
    }
    // Each action the app ran added the step.
    ASSERT_FALSE(count.empty());
    EXPECT_GT(std::stod(count), 0) << dev.Output();
    EXPECT_EQ(std::fmod(std::stod(count), 3), 0) << count;

    dev.Signal(SIGINT);
    EXPECT_EQ(dev.Wait(), 0) << dev.Output();
  }
}

// The first read runs as a process of its own beside the import check, on an interpreter
// without the package. A save that lands after that read has read the file but before it has
// answered must still reach the session: the watch is set before the read starts.
TEST(DevCommand, ASaveDuringTheFirstReadIsNotLost) {
  DevFixture f;
  const std::string cache = f.dir / "cache", answered = f.dir / "read-once",
                    saved = f.dir / "saved";
  // The first `-m quorvane read` reads the file, then holds its answer back until the save.
  WriteFile(f.python, "#!/bin/sh\nif [ \"$2\" = quorvane ] && [ \"$3\" = read ] && [ ! -e '" +
                          answered + "' ]; then\n  " QV_PYTHON " \"$@\" > '" + answered +
                          ".tmp'\n  mv '" + answered + ".tmp' '" + answered +
                          "'\n  i=0\n  while [ ! -e '" + saved +
                          "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n  cat '" +
                          answered + "'\n  exit 0\nfi\nexec " QV_PYTHON " \"$@\"\n");
  DevProcess dev(f.Args(f.app + ":MyApp"), false, {"XDG_CACHE_HOME=" + cache, "PYTHONPATH="});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
  while (!std::filesystem::exists(answered) && std::chrono::steady_clock::now() < deadline) {
    usleep(5 * 1000);
  }
  ASSERT_TRUE(std::filesystem::exists(answered)) << dev.Output();
  EXPECT_THAT(ReadFile(answered), HasSubstr("\"Step\"")) << "read the file before the save";
  std::string source = ReadFile(f.app);
  source.replace(source.find("slider(min_value=0, max_value=10)"),
                 std::string("slider(min_value=0, max_value=10)").size(),
                 "slider(min_value=0, max_value=10, label=\"Saved\")");
  WriteFile(f.app, source);
  WriteFile(saved, "");

  const std::string read = "{ toolSession(id: \\\"0\\\") { allElements { name label } } }";
  std::string label;
  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
  while (label != "Saved" && std::chrono::steady_clock::now() < deadline) {
    label = Capture(Query(f.port, read), R"re("name":"step","label":"([^"]*)")re");
    if (label != "Saved") usleep(20 * 1000);
  }
  EXPECT_EQ(label, "Saved") << dev.Output();
  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

/// The descriptor listings written so far whose names start with `prefix`, by file name.
std::map<std::string, std::string> Listings(const std::filesystem::path& dir,
                                            const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.starts_with(prefix) && !name.ends_with(".tmp")) out[name] = ReadFile(entry.path());
  }
  return out;
}

TEST(DevCommand, ReaderAndAppGetOnlyStandardDescriptors) {
  DevFixture f;
  // Each read and each run lists what it was given (one file per process), from the app's own
  // code: the server's listening socket and connections must not be there, nor anything of a
  // warm interpreter the run was forked from.
  WriteFile(
      f.app,
      "import os, sys\n_listing = '" + (f.dir / "fds-").string() +
          "%s-%d' % (sys.argv[1], os.getpid())\n"
          R"(os.system("ls -l /proc/self/fd > '%s.tmp' && mv '%s.tmp' '%s'" % ((_listing,) * 3)))"
          "\n" +
          ReadFile(f.app));
  DevProcess dev(f.Args(f.app + ":MyApp"));
  ASSERT_TRUE(dev.WaitForText("Waiting for changes")) << dev.Output();
  // Once the server surely listens, a save starts the reader and the app again.
  ASSERT_THAT(Query(f.port, "{ __typename }"), HasSubstr("200 OK"));
  // The first app has listed what it got before the save replaces it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
  while (Listings(f.dir.path(), "fds-run-").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(50 * 1000);
  }
  WriteFile(f.app, ReadFile(f.app) + "\n");
  ASSERT_TRUE(dev.WaitForText("restarting app...\nStarted")) << dev.Output();
  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
  while (Listings(f.dir.path(), "fds-run-").size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(50 * 1000);
  }
  auto listings = Listings(f.dir.path(), "fds-");
  EXPECT_GE(listings.size(), 4u) << "two readers and two apps at least";
  for (const auto& [name, text] : listings) {
    auto open = qv::testing::ParseDescriptorListing(text);
    EXPECT_EQ(open.size(), 3u) << name << ":\n" << text;
    for (int fd : {0, 1, 2}) EXPECT_TRUE(open.contains(fd)) << name << ":\n" << text;
  }
  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

// Nothing of the program's environment but PATH reaches the developer's code, however it is
// run: credentials (a token for the platform) stay with the program.
TEST(DevCommand, ImportCheckReaderAndAppGetTheSameTrimmedEnvironment) {
  DevFixture f;
  // The interpreter first records the environment it was started with, one file a process:
  // "check" for the import check (python -c ...), else "read" or "run".
  const std::string record = f.dir / "env-${3:-check}-$$";
  WriteFile(f.python, "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > \"" + record +
                          ".tmp\"\nmv \"" + record + ".tmp\" \"" + record +
                          "\"\nPYTHONPATH=" QV_PYTHON_SOURCE_DIR " exec " QV_PYTHON " \"$@\"\n");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  DevProcess dev(f.Args(f.app + ":MyApp"), false,
                 {"QUORVANE_TOKEN=secret-token", "QV_E2E_MARKER=inherited"});
  ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();

  std::set<std::string> kinds;
  // The warm interpreters of the reader and the app may also be started ahead with the bundled
  // copy, while the check runs; that environment has the copy's folder besides.
  const std::regex bundled("PYTHONPATH=/.*/quorvane/python/[^/\n]+\n");
  for (const auto& [name, text] : Listings(f.dir.path(), "env-")) {
    kinds.insert(name.substr(4, name.rfind('-') - 4));
    const std::string base = "PYTHONUNBUFFERED=1\nPATH=" + path + "\n";
    std::smatch extra;
    std::string rest = text.starts_with(base) ? text.substr(base.size()) : text;
    const bool warm_role = name.starts_with("env-read-") || name.starts_with("env-run-");
    if (warm_role && std::regex_match(rest, extra, bundled)) continue;
    EXPECT_EQ(text, base) << name;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"check", "read", "run"}));
}

TEST(DevCommand, PortZeroIsReportedAndPassedAsThePortItListensOn) {
  DevFixture f;
  f.port = "0";
  DevProcess dev(f.Args(f.app + ":MyApp"));
  ASSERT_TRUE(dev.WaitForText("Waiting for changes")) << dev.Output();
  const std::string port =
      Capture(dev.Output(), "^Starting [^\n]* app at http://localhost:(\\d+)\n");
  ASSERT_FALSE(port.empty()) << dev.Output();
  EXPECT_NE(port, "0");
  EXPECT_THAT(Query(port, "{ __typename }"), HasSubstr("200 OK"));
  ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
  EXPECT_THAT(AppProcessArgs(f.app), ::testing::Contains("http://127.0.0.1:" + port + "/query"));
  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

// Where "localhost" resolves to nothing (no /etc/hosts, no other name service), the app still
// reaches the server: it is given the address the server listens on. Shown in a mount
// namespace of its own with an empty hosts file and files as the only name service.
TEST(DevCommand, TheAppReachesTheServerWhereLocalhostDoesNotResolve) {
  DevFixture f;
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
  const std::string hosts = f.dir / "hosts", nsswitch = f.dir / "nsswitch.conf";
  WriteFile(hosts, "");
  WriteFile(nsswitch, "hosts: files\n");
  const std::vector<std::string> wrapper = {
      unshare,
      geteuid() == 0 ? "-m" : "-rm",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && shift 2 && "
      "exec \"$@\"",
      "sh",
      hosts,
      nsswitch};
  std::vector<std::string> probe = wrapper;
  probe.insert(probe.end(), {QV_PYTHON, "-c", "import socket; socket.getaddrinfo('localhost', 1)"});
  auto probed = qv::testing::RunProcess(probe.front(), {probe.begin() + 1, probe.end()});
  if (probed.err.find("mount") != std::string::npos ||
      probed.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "cannot hide the hosts file here: " << probed.err;
  }
  ASSERT_NE(probed.status, 0) << "localhost still resolves in the namespace";
  ASSERT_THAT(probed.err, HasSubstr("gaierror"));

  DevProcess dev(f.Args(f.app + ":MyApp"), false, {}, wrapper);
  ASSERT_TRUE(dev.WaitForText("connected to session 0")) << dev.Output();
  dev.Signal(SIGINT);
  EXPECT_EQ(dev.Wait(), 0) << dev.Output();
}

TEST(DevCommand, MissingModuleEndsWithStatusOne) {
  DevFixture f;
  const std::string missing = f.dir / "missing.py";
  DevProcess dev(f.Args(missing + ":MyApp"));
  EXPECT_EQ(dev.Wait(), 1);
  EXPECT_EQ(dev.Output(), "Starting " + missing + ":MyApp app at http://localhost:" + f.port +
                              "\nCould not find app module " + missing + ": stat " + missing +
                              ": No such file or directory\n");
}

TEST(DevCommand, PortInUseEndsWithStatusOne) {
  DevFixture f;
  std::optional<qv::testing::LoopbackListener> taken(std::in_place);
  f.port = std::to_string(taken->port());

  DevProcess dev(f.Args(f.app + ":MyApp"));
  EXPECT_EQ(dev.Wait(), 1) << dev.Output();
  taken.reset();
  EXPECT_THAT(dev.Output(), HasSubstr("Could not serve the development server on port " + f.port));
  EXPECT_THAT(dev.Output(), HasSubstr("Stopping development server\n"));
  EXPECT_EQ(AppProcessesFor(f.app), 0);
}

TEST(DevCommand, ColoursOnlyOnATerminalWithoutNoColorOrADumbTerminal) {
  DevFixture f;
  const std::string missing = f.dir / "missing.py";
  {
    DevProcess dev(f.Args(missing + ":MyApp"), /*terminal=*/true, {"TERM=xterm-256color"});
    EXPECT_EQ(dev.Wait(), 1);
    EXPECT_THAT(dev.Output(), HasSubstr("\x1b[1m\x1b[38;2;035;101;221mStarting "));
    EXPECT_THAT(dev.Output(), HasSubstr("\x1b[1m\x1b[38;2;255;035;035mCould not find app module"));
  }
  {
    DevProcess dev(f.Args(missing + ":MyApp"), /*terminal=*/true, {"NO_COLOR=1"});
    EXPECT_EQ(dev.Wait(), 1);
    EXPECT_THAT(dev.Output(), HasSubstr("Starting " + missing));
    EXPECT_THAT(dev.Output(), Not(HasSubstr("\x1b[")));
  }
  {
    DevProcess dev(f.Args(missing + ":MyApp"), /*terminal=*/true, {"TERM=dumb"});
    EXPECT_EQ(dev.Wait(), 1);
    EXPECT_THAT(dev.Output(), HasSubstr("Starting " + missing));
    EXPECT_THAT(dev.Output(), Not(HasSubstr("\x1b[")));
  }
}

}  // namespace
}  // namespace qv::appdev

namespace qv::appdev {
namespace {

// --watch-imports: saving a file of the app's own code that the app imports reloads the app;
// the watched set follows what each read imported.
TEST(DevCommand, WatchImportsReloadsOnSavesOfTheImportedFilesOfEachRead) {
  struct Step {
    std::string file;  // relative to the app's folder
    std::string text;  // the new content; for app.py, the lines before the class
    enum { kWrite, kRenameOver, kRemove } how = kWrite;
    std::string label;  // the step slider's label after the reload; empty: no reload
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // besides app.py, before the start
    std::string app;                           // app.py's lines before the class
    std::vector<Step> steps;
    bool watch = true;
  };
  const std::string helper_a = "LABEL = 'A'\n";
  const std::vector<Case> cases = {
      {"import helper",
       {{"helper.py", helper_a}},
       "import helper\nLABEL = helper.LABEL\n",
       {{"helper.py", "LABEL = 'B'\n", Step::kWrite, "B"},
        {"helper.py", "LABEL = 'C'\n", Step::kRenameOver, "C"}}},
      {"from helper import f",
       {{"helper.py", "def f():\n    return 'A'\n"}},
       "from helper import f\nLABEL = f()\n",
       {{"helper.py", "def f():\n    return 'B'\n", Step::kRenameOver, "B"}}},
      {"from pkg import mod",
       {{"pkg/__init__.py", ""}, {"pkg/mod.py", helper_a}},
       "from pkg import mod\nLABEL = mod.LABEL\n",
       {{"pkg/mod.py", "LABEL = 'B'\n", Step::kWrite, "B"}}},
      {"package-relative import",
       {{"pkg/__init__.py", ""}, {"pkg/a.py", "from .b import LABEL\n"}, {"pkg/b.py", helper_a}},
       "from pkg.a import LABEL\n",
       {{"pkg/b.py", "LABEL = 'B'\n", Step::kWrite, "B"}}},
      {"nested package",
       {{"pkg/__init__.py", ""}, {"pkg/sub/__init__.py", ""}, {"pkg/sub/deep.py", helper_a}},
       "from pkg.sub.deep import LABEL\n",
       {{"pkg/sub/deep.py", "LABEL = 'B'\n", Step::kWrite, "B"}}},
      {"a module created after the start, then imported",
       {},
       "LABEL = 'A'\n",
       {{"later.py", "LABEL = 'B'\n", Step::kWrite, ""},
        {"app.py", "from later import LABEL\n", Step::kWrite, "B"},
        {"later.py", "LABEL = 'C'\n", Step::kWrite, "C"}}},
      {"a module deleted and created again",
       {{"helper.py", helper_a}},
       "import helper\nLABEL = helper.LABEL\n",
       {{"helper.py", "", Step::kRemove, ""},
        {"app.py", "import helper\nLABEL = helper.LABEL\n", Step::kWrite, ""},  // fails to load
        {"helper.py", "LABEL = 'B'\n", Step::kWrite, "B"}}},
      {"an import removed is no longer watched",
       {{"helper.py", helper_a}},
       "import helper\nLABEL = helper.LABEL\n",
       {{"app.py", "LABEL = 'B'\n", Step::kWrite, "B"},
        {"helper.py", "LABEL = 'X'\n", Step::kWrite, ""},
        {"app.py", "LABEL = 'C'\n", Step::kWrite, "C"}}},
      {"without the flag only the app file is watched",
       {{"helper.py", helper_a}},
       "import helper\nLABEL = helper.LABEL\n",
       {{"helper.py", "LABEL = 'X'\n", Step::kWrite, ""},
        {"app.py", "import helper\nLABEL = helper.LABEL + '!'\n", Step::kWrite, "X!"}},
       false},
  };
  const std::string body =
      "\nfrom quorvane import app, slider\n\n@app\nclass MyApp:\n"
      "    step: float = slider(min_value=0, max_value=10, label=LABEL)\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevFixture f;
    auto write = [&](const std::string& name, const std::string& text, bool rename_over) {
      std::filesystem::path path = f.dir / name;
      std::filesystem::create_directories(path.parent_path());
      std::string content = name == "app.py" ? text + body : text;
      if (!rename_over) return WriteFile(path, content);
      WriteFile(path.string() + ".swp", content);
      std::filesystem::rename(path.string() + ".swp", path);
    };
    for (const auto& [name, text] : c.files) write(name, text, false);
    write("app.py", c.app, false);
    std::vector<std::string> args = f.Args(f.app + ":MyApp");
    if (c.watch) args.insert(args.begin() + 1, "--watch-imports");
    DevProcess dev(args);
    auto label = [&] {
      return Capture(Query(f.port, "{ toolSession(id: \\\"0\\\") { allElements { name label } } }"),
                     R"re("name":"step","label":"([^"]*)")re");
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
    while (label() != "A" && std::chrono::steady_clock::now() < deadline) usleep(50 * 1000);
    ASSERT_EQ(label(), "A") << dev.Output();
    int reloads = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.file + " -> " + step.label);
      if (step.how == Step::kRemove) {
        std::filesystem::remove(f.dir / step.file);
      } else {
        write(step.file, step.text, step.how == Step::kRenameOver);
      }
      if (step.label.empty()) {
        // Past the watcher's one-second interval: a reload it caused would have begun.
        usleep(1300 * 1000);
        continue;
      }
      ++reloads;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
      while (label() != step.label && std::chrono::steady_clock::now() < deadline) {
        usleep(50 * 1000);
      }
      ASSERT_EQ(label(), step.label) << dev.Output();
    }
    // One reload per save of a watched file, and none for the rest; a failed read counts.
    for (const Step& step : c.steps) reloads += step.label.empty() && step.file == "app.py";
    usleep(300 * 1000);
    dev.Signal(SIGINT);
    EXPECT_EQ(dev.Wait(), 0) << dev.Output();
    const std::string out = dev.Output();
    int restarts = 0;
    for (auto at = out.find("restarting app..."); at != std::string::npos;
         at = out.find("restarting app...", at + 1)) {
      ++restarts;
    }
    EXPECT_EQ(restarts, reloads) << out;
  }
}

}  // namespace
}  // namespace qv::appdev
