/*
 * Holds the development port without serving anything: Serve listens on the IPv4 loopback address
 * and closes each connection it accepts. It blocks in poll on two descriptors, the listening
 * socket and an eventfd that Close writes to from another thread to end the loop. The eventfd
 * belongs to the object, the socket to a single Serve call.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "appdev/dev_server.h"
#include "common/log.h"

namespace qv::appdev {
namespace {

class PlaceholderServer final : public DevServer {
 public:
  explicit PlaceholderServer(std::string port) : port_(std::move(port)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~PlaceholderServer() override { close(wake_); }

  Status Serve() override {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    // The whole string must be a number: "80a" stops early and fails the end test, "" fails to
    // convert, and 70000 is above the limit.
    if (ec != std::errc() || end != port_.data() + port_.size() || port > 65535) {
      return Fail(Errorf("listen tcp: address {}: invalid port", port_));
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      // errno is kept first because close may overwrite it.
      int err = errno;
      close(fd);
      return Fail(Errorf("listen tcp 127.0.0.1:{}: {}", port_, std::strerror(err)));
    }
    log::Warn("the GraphQL API is not available yet; connections are closed",
              {{"port", port_}});
    while (true) {
      // Rebuilt each round with revents at 0, so after an EINTR both tests below are false and
      // poll simply runs again.
      pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // The counter is not read back, so it stays readable: a Close that comes before Serve still
      // ends the loop on its first round.
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) close(conn);
      }
    }
    close(fd);
    return {};
  }

  Status Close() override {
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) return Fail(Errorf("close: {}", std::strerror(errno)));
    return {};
  }

 private:
  std::string port_;
  int wake_ = -1;
};

}  // namespace

Result<std::shared_ptr<DevServer>> CreatePlaceholderServer(const DevServerOptions& options) {
  return std::make_shared<PlaceholderServer>(options.port);
}

}  // namespace qv::appdev
