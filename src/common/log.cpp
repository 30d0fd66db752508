/*
 * Formats key=value records and writes them to one process-wide sink. Write takes the mutex,
 * compares the level with the minimum, then has FormatRecord build the line from the time, the
 * level name and text passed through QuoteIfNeeded. Configure and Enabled use the same State under
 * the same mutex, which is not recursive, so code holding it must not call any of the three.
 */
#include "common/log.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "common/panic.h"
#include "common/utf8.h"

namespace qv::log {
namespace {

struct State {
  std::mutex mutex;  // guards writes to the sink, so records never interleave
  Level minimum = Level::kInfo;
  std::ostream* sink = &std::cerr;
};

// Created on first use, so logging works even from another file's static initialisers.
State& GlobalState() {
  static State state;
  return state;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string Now() {
  using namespace std::chrono;
  // Rounding down to milliseconds makes the fraction exactly three digits; system_clock counts
  // UTC, hence the Z.
  auto now = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date(day);
  hh_mm_ss time(now - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

// A backslash alone does not force quotes: a\b is written as it stands, and the backslash is
// doubled only when something else, such as a space, causes quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t n = utf8::SequenceLength(s.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8::SequenceLength(s.substr(i));
      // Escapes just the one bad byte and resumes at the next, so valid text after it survives.
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs) {
  std::string line =
      fmt::format("time={} level={} msg={}", time, LevelName(level), QuoteIfNeeded(message));
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += QuoteIfNeeded(a.value);
  }
  return line;
}

// Keeps the sink's address, so the stream must outlive every later write.
void Configure(Level minimum, std::ostream& sink) {
  State& s = GlobalState();
  std::lock_guard lock(s.mutex);
  s.minimum = minimum;
  s.sink = &sink;
}

bool Enabled(Level level) {
  State& s = GlobalState();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(level) >= static_cast<int>(s.minimum);
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  State& s = GlobalState();
  std::lock_guard lock(s.mutex);
  // Tested here rather than through Enabled, which would lock the mutex a second time. Formatting
  // under the lock also means times are taken in the order lines are written.
  if (static_cast<int>(level) < static_cast<int>(s.minimum)) return;
  *s.sink << FormatRecord(Now(), level, message, attrs) << '\n' << std::flush;
}

// Throws even when the record was filtered out. Write has released the mutex by then, so a handler
// may log again.
void Fatal(std::string_view message) {
  Write(Level::kInfo, message);
  throw ExitRequest{1};
}

}  // namespace qv::log
