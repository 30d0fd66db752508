#pragma once

#include <string>
#include <string_view>

namespace qv::cli {

/// A text from outside the program (the platform, the identity provider) as it may be shown
/// on a terminal: control characters, which could move the cursor, retitle the window or
/// restyle what follows, are dropped (C0 but line feed and tab, DEL, and C1), and bytes that
/// are not UTF-8 become U+FFFD.
std::string PlainText(std::string_view text);

}  // namespace qv::cli
