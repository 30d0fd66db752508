#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/log.h"

namespace qv::cli {

/// The value of --log-level: one of "debug", "info", "warning", "error", always lower case.
class Level {
 public:
  /// Accepts the four words in any letter case; anything else leaves the value unchanged.
  Status Set(std::string_view text);
  const std::string& String() const { return value_; }
  static std::string Type() { return "Log level"; }
  /// Aborts (qv::Panic) on a value Set cannot produce.
  log::Level ToLoggerLevel() const;

  static constexpr std::string_view kMustBeOneOf =
      "must be one of \"debug\", \"info\", \"warning\" or \"error\"";

 private:
  friend class LevelTestPeer;
  std::string value_ = "error";
};

}  // namespace qv::cli
