// A push stopped by a signal: POSIX only, where a signal ends a process from outside.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "commands_e2e.h"
#include "support/loopback.h"

namespace qv::e2e {
namespace {

/// An API endpoint that refuses every JSON request (500) and never answers an upload: a push
/// against it waits in its upload for as long as it is left alone.
class StallingEndpoint {
 public:
  // The loop starts during construction. The thread is the last member, so the listener and the
  // list of held descriptors already exist when it first uses them.
  StallingEndpoint() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~StallingEndpoint() {
    // Joining first matters: the loop is the only other user of the held descriptors, so once it
    // has ended they can be closed without a lock.
    thread_.request_stop();
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/query";
  }

 private:
  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_.fd(), POLLIN, 0};
      // Waking at least every 100 ms lets the loop notice a stop request even when nobody
      // connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char c;
      // Reads byte by byte up to the blank line that ends the headers, so the body is left unread.
      // The loop also ends at 65536 bytes, or when the client closes.
      while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ::read(fd, &c, 1) == 1)
        head += c;
      if (head.find("multipart/form-data") != std::string::npos) {
        held_.push_back(fd);  // the upload: never answered
        continue;
      }
      const std::string answer =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      [[maybe_unused]] auto n = ::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  testing::LoopbackListener listener_;
  std::vector<int> held_;
  std::jthread thread_;
};

TEST_F(CommandsEndToEnd, PushStoppedBySignalRemovesTheArchive) {
  MakeProject(dir_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    StallingEndpoint endpoint;
    bool signalled = false, archive_existed = false;
    ProcessOptions options;
    options.working_directory = dir_.string();
    options.extra_env = NoBrowserEnvironment();
    options.extra_env.insert({{"QUORVANE_AUTH_URL", idp_.base_url()},
                              {"QUORVANE_API_URL", endpoint.URL()},
                              {"QUORVANE_WS_URL", platform_.WsURL()},
                              {"QUORVANE_TOKEN", token_}});
    options.timeout = std::chrono::seconds(60);
    options.on_output = [&](int pid, const std::string& out) {
      // Signals once, and only after the upload message has appeared. The archive is looked for
      // before the signal, since afterwards it is expected to be gone.
      if (signalled || out.find("Uploading app...\n") == std::string::npos) return;
      archive_existed = fs::exists(dir_ / ".zipped_project.zip");
      ::kill(pid, sig);
      signalled = true;
    };
    ProcessResult r = RunProcess(QV_BINARY, {"push"}, options);
    ASSERT_TRUE(signalled) << r.out << r.err;
    EXPECT_TRUE(archive_existed);
    // A death by signal is expected as 128 plus its number, so SIGINT, which is 2, gives 130 and
    // SIGTERM, which is 15, gives 143.
    EXPECT_EQ(r.status, 128 + sig) << "ended by the signal, as it would have without the archive";
    EXPECT_FALSE(fs::exists(dir_ / ".zipped_project.zip"));
  }
}

}  // namespace
}  // namespace qv::e2e
