#pragma once

#include <string>
#include <string_view>

namespace qv::http {

/// `text` made safe for HTML text and for a quoted attribute value: & < > " ' as references.
std::string HtmlEscape(std::string_view text);

}  // namespace qv::http
