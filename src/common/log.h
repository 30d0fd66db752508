#pragma once

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

/// Structured diagnostics: one key=value line per record on standard error.
namespace qv::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// One key=value attribute; the value is kept in its natural text form.
struct Attr {
  template <typename T>
  Attr(std::string_view k, const T& v) : key(k), value(Text(v)) {}

  std::string key;
  std::string value;

 private:
  template <typename T>
  static std::string Text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Error>) {
      return v.Message();
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return "[" + fmt::format("{}", fmt::join(v, " ")) + "]";
    } else {
      return fmt::format("{}", v);
    }
  }
};

/// Installs the process-wide handler: records below `minimum` are dropped. Called once per
/// run, after the command line is parsed. Until then records of info and above are written.
void Configure(Level minimum, std::ostream& sink);

bool Enabled(Level level);
void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kDebug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kInfo, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kWarn, m, a);
}
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) {
  Write(Level::kError, m, a);
}

/// The general-purpose fatal path: the message becomes an info record (so it shows only at
/// info or debug), then the command ends with status 1 (throws qv::ExitRequest).
[[noreturn]] void Fatal(std::string_view message);

/// Formats one record exactly as it is written (without the trailing line feed).
std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs);

/// Quotes a key or value when it is empty or holds blanks, quotes, '=', control
/// characters or invalid UTF-8; otherwise returns it unchanged.
std::string QuoteIfNeeded(std::string_view text);

}  // namespace qv::log
