#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/graphql_client.h"

/// How an operation travels: the system's HTTP transport (libcurl on POSIX systems, WinHTTP on
/// Windows), one implementation per system.
namespace qv::platform::transport {

/// What came back, before the answer rules read it.
struct Answer {
  long status = 0;
  std::string reason;  // empty when the status line has none
  std::optional<std::string> content_type;
  std::string body;
};

/// POSTs `payload` as the JSON body, or, when the operation has uploads, as the "operations"
/// part of a multipart body followed by the "map" part and one part per upload, each streamed
/// from its file. `headers` are the request's own (Accept, Authorization, Content-Type of a JSON
/// body, the caller's). Fails with the text the client reports.
Result<Answer> Post(const std::string& endpoint, const HttpOptions& options,
                    const std::vector<std::string>& headers, const std::string& payload,
                    const Operation& operation);

/// The "map" part: each upload's form field to its variable.
std::string UploadMap(const Operation& operation);

/// ASCII lower case, and blanks and line ends trimmed: for status lines and header fields.
std::string Lower(std::string_view text);
std::string_view Trim(std::string_view text);

}  // namespace qv::platform::transport
