#pragma once

#include <utility>

namespace qv {

/// An owned file descriptor: closed when the owner goes, moved but never copied, so no path
/// out of a function leaks it or closes it twice.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  /// Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (its close error is lost) and owns `fd` instead.
  void Reset(int fd = -1);
  /// Closes now and reports close(2)'s outcome: 0, or -1 with errno set. Owns nothing after.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace qv
