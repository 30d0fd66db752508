#pragma once

#include <string>
#include <string_view>

namespace qv::json {

/// Appends `text` to `out` as a JSON string literal: quotes, backslashes and control characters
/// escaped, every other byte as it is.
void AppendString(std::string& out, std::string_view text);

}  // namespace qv::json
