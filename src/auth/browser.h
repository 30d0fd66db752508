#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace qv::auth {

using Environment = std::function<std::optional<std::string>(const std::string&)>;

/// Starts the user's browser on `url` without waiting for it: the first command of $BROWSER
/// (split on blanks, "%s" replaced by the address, else the address appended) or xdg-open.
/// The address is always one argument; no shell is involved. Fails at once when no browser
/// can be shown: inside an SSH session, or with neither a display nor $BROWSER.
Status OpenInBrowser(const std::string& url, const Environment& getenv);

}  // namespace qv::auth
