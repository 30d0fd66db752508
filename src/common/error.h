#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

/// An error value: a message, an optional wrapped cause, and an identity.
/// Copies share the identity; `Is` finds a sentinel anywhere in the wrap chain,
/// so callers can recognise an error after lower layers added context to it.
class Error {
 public:
  explicit Error(std::string message);

  /// A new error whose full text is `message` and that keeps `cause` recognisable.
  static Error Wrap(std::string message, const Error& cause);

  const std::string& Message() const { return node_->message; }
  /// The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  /// True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  /// True when both are the very same error value (not just equal text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// Formats a new error, like a printf-style constructor.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

/// Formats a message around `cause` and keeps `cause` recognisable (Go's %w).
/// The cause's text is the last format argument: Wrapf(cause, "reading {}: {}", path).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> format,
            Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)..., cause.Message()), cause);
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
