#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json_node.h"

namespace qv::json {

/// The error of a document nested deeper than kMaxClientJsonDepth (recognise it with `Is`).
extern const Error ErrJsonTooDeep;

/// Reads one JSON document sent by a client: a request body, a websocket message, the
/// variables or extensions of a GET request. Reads without recursion and stops at the first
/// level past kMaxClientJsonDepth (ErrJsonTooDeep); numbers keep their written text; a member
/// name sent twice keeps its first place and its last value. Other failures are syntax errors
/// ("json: …").
Result<Node> ReadClientJson(std::string_view text);

}  // namespace qv::json
