#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appdev/dev_status.h"
#include "common/error.h"

namespace qv::appdev {

/// Starts a line of the app process's standard error that is a report for the session, not
/// output for the developer: the marker, then one JSON object.
inline constexpr std::string_view kAppReportMarker = "\x1equorvane:";

/// How one run of an action ended: {"action": element ID, "error": null or {"type", "message",
/// "traceback"}}.
struct ActionReport {
  std::string element_id;
  std::optional<ActionError> error;
};

/// Reads the JSON that follows the marker.
Result<ActionReport> ParseAppReport(std::string_view json);

}  // namespace qv::appdev
