#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/operations.h"
#include "platform/subscription_client.h"

/// The platform's build, deploy and log event streams as push and log show them.
namespace qv::cli::events {

struct BuildEventErrorDetail {
  std::string message;
  std::string error;
};

/// One line of an image build's log.
struct BuildEventMessage {
  std::string status;
  std::string message;  // "stream"
  std::optional<BuildEventErrorDetail> error;
};

/// A member of the platform's build/deploy event union.
struct BuildEvent {
  std::string type_name;
  std::string result;
};

struct LogEntry {
  std::optional<std::chrono::system_clock::time_point> time;
  std::string message;
};

Status DecodeJson(const json::Value& v, BuildEventErrorDetail& out);
Status DecodeJson(const json::Value& v, BuildEventMessage& out);
Status DecodeJson(const json::Value& v, BuildEvent& out);
Status DecodeJson(const json::Value& v, LogEntry& out);

/// Writes "Build: <trimmed text>" when in verbose mode or when the text names a "Step ".
void PrintVerbose(std::string_view text, bool verbose, std::ostream& out);

/// Shows one build log line (its stream, then its status); a line that is not a
/// BuildEventMessage shows nothing and leaves a debug record.
void ProcessBuildEvent(std::string_view text, bool verbose, std::ostream& out);

/// Handles one answer of the build-events subscription. A failure event is written verbatim
/// and returned as an error, so that the error callback sees it.
Status HandleBuildEvent(const Result<std::string>& payload, bool verbose, std::ostream& out);

/// Handles one answer of the deploy-events subscription; decoded events never fail.
Status HandleDeployEvent(const Result<std::string>& payload, std::ostream& out);

/// Handles one answer of the log subscription: writes a non-empty message and a line feed.
Status HandleLogEntry(const Result<std::string>& payload, std::ostream& out);

/// The error callback of one wait: the first error prints the retry message and carries on,
/// the second prints both and gives up. Each callback has its own first-error slot.
platform::ErrorCallback NewErrorCallback(std::ostream& out);

/// Registers `request` on `client` with the error callback and runs the client to its end.
Status Follow(platform::SubscriptionClient& client, const platform::SubscriptionRequest& request,
              platform::SubscriptionHandler handler, std::ostream& out);

}  // namespace qv::cli::events
