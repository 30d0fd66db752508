// The test server as a process of its own: its threads follow the processors it may use, and its
// descriptors do not grow as its I/O threads serve their first connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cpus.h"
#include "support/loopback.h"

namespace qv::devapi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The processors this process may run on, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

int Entries(const fs::path& folder) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

bool Until(const std::function<bool()>& done, std::chrono::seconds patience) {
  for (auto deadline = Clock::now() + patience; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

/// One request on a connection of its own, read until the server closes it; "" when nobody
/// answers.
std::string Get(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval patience{.tv_sec = 10, .tv_usec = 0};  // a silent server fails the test, not hangs it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

/// The test server in a child process that may run on `cpus` only (all of this process's when
/// empty), stopped with the object.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<int>& cpus)
      : port_(qv::testing::LoopbackListener().port()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    const std::string port = std::to_string(port_);
    const std::string definition =
        std::string(QV_SOURCE_DIR) + "/tests/devapi/testdata/session.json";
    std::vector<char*> argv = {const_cast<char*>(QV_DEVSERVER),
                               const_cast<char*>(definition.c_str()),
                               const_cast<char*>(port.c_str()), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      if (!cpus.empty() && sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// Waits for its first answer. The port was free a moment ago only: another program may
  /// have taken it meanwhile, so an answer counts once this server holds the port's listener.
  bool Ready() const {
    return pid_ > 0 &&
           Until([&] { return HoldsListener() && Get(port_).starts_with("HTTP/1.1 200"); },
                 std::chrono::seconds(30));
  }
  unsigned port() const { return port_; }
  int Threads() const { return Entries(Proc() / "task"); }
  int Descriptors() const { return Entries(Proc() / "fd"); }
  /// Accepted connections and the listener.
  int Sockets() const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(Proc() / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      if (fs::read_symlink(it->path(), gone).native().starts_with("socket:")) ++n;
    }
    return n;
  }

 private:
  fs::path Proc() const { return fs::path("/proc") / std::to_string(pid_); }
  /// Whether one of its descriptors is the socket listening on the port.
  bool HoldsListener() const {
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", port_);
    std::ifstream table(Proc() / "net" / "tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !address.ends_with(local)) continue;  // 0A: listening
      std::error_code ec;
      for (fs::directory_iterator it(Proc() / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        if (fs::read_symlink(it->path(), gone).native() == "socket:[" + inode + "]") return true;
      }
    }
    return false;
  }

  unsigned port_;
  pid_t pid_ = -1;
};

// Its main thread waits for signals; the server runs one I/O thread per processor (at least
// two) and a work pool of half as many (at least one). Pinned to one processor on a machine of
// many, it used to start a thread per processor of the machine all the same.
TEST(ServerProcess, ThreadsFollowTheProcessorsItMayUse) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  const unsigned quota = CgroupCpuQuota("/").value_or(~0u);
  for (std::size_t pinned : {1, 2, 4}) {
    if (pinned > allowed.size()) continue;
    ServerProcess server({allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(pinned)});
    ASSERT_TRUE(server.Ready());
    const unsigned cpus = std::min<unsigned>(static_cast<unsigned>(pinned), quota);
    const int expected = 1 + static_cast<int>(std::max(2u, cpus) + std::max(1u, cpus / 2));
    EXPECT_EQ(server.Threads(), expected) << "on " << pinned << " processors";
  }
}

// Every I/O thread has its reactor's descriptors from the start: a baseline taken before the
// server served its first connections holds once each thread has served some.
TEST(ServerProcess, DescriptorsAreTheSameOnceEveryThreadHasServed) {
  ServerProcess server({});
  ASSERT_TRUE(server.Ready());
  ASSERT_TRUE(Until([&] { return server.Sockets() == 1; }, std::chrono::seconds(10)));
  const int baseline = server.Descriptors();
  // Connections go to the I/O threads in turn; four rounds reach each of them.
  const int connections = 4 * server.Threads();
  for (int i = 0; i < connections; ++i)
    ASSERT_TRUE(Get(server.port()).starts_with("HTTP/1.1 200")) << i;
  ASSERT_TRUE(Until([&] { return server.Sockets() == 1; }, std::chrono::seconds(10)))
      << server.Sockets() << " sockets still open";
  EXPECT_EQ(server.Descriptors(), baseline);
}

}  // namespace
}  // namespace qv::devapi
