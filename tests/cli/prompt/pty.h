#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace qv::cli::testing {

/// A pseudo-terminal pair: the code under test reads keys from `slave`, the test types them
/// into `master`.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }

  bool Canonical() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) != 0;
  }

  /// Waits until the reader has switched the terminal to raw mode, so that keys typed now are
  /// not cooked by the line discipline. The bound only guards against a hang.
  bool WaitForRawMode() const {
    for (int i = 0; i < 20000; ++i) {
      if (!Canonical()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void Type(std::string_view keys) const {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) throw std::runtime_error("writing to the pseudo-terminal failed");
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace qv::cli::testing
