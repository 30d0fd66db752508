#pragma once

#include <optional>
#include <utility>

namespace qv {

/// What a take that does not wait gives: a value, nothing yet, or the end of the stream.
template <typename T>
class Polled {
 public:
  static Polled Value(T value) {
    Polled p;
    p.value_.emplace(std::move(value));
    return p;
  }
  static Polled NotYet() { return Polled(); }
  static Polled Ended() {
    Polled p;
    p.ended_ = true;
    return p;
  }

  bool HasValue() const { return value_.has_value(); }
  bool IsEnded() const { return ended_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  Polled() = default;
  std::optional<T> value_;
  bool ended_ = false;
};

}  // namespace qv
