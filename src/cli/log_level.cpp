/*
 * Turns the text of the log-level flag into a stored lower-case word, and that word into the
 * logger's enumeration. Set and ToLoggerLevel list the same four words, so a word accepted by Set
 * alone would make the conversion throw.
 */
#include "cli/log_level.h"

#include <algorithm>

#include "common/panic.h"

namespace qv::cli {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Status Level::Set(std::string_view text) {
  std::string lower = Lower(text);
  if (lower == "debug" || lower == "info" || lower == "warning" || lower == "error") {
    value_ = lower;
    return {};
  }
  return Fail(std::string(kMustBeOneOf));
}

log::Level Level::ToLoggerLevel() const {
  std::string lower = Lower(value_);
  if (lower == "debug") return log::Level::kDebug;
  if (lower == "info") return log::Level::kInfo;
  if (lower == "warning") return log::Level::kWarn;
  if (lower == "error") return log::Level::kError;
  throw Panic(fmt::format("unexpected log level \"{}\"", value_));
}

}  // namespace qv::cli
