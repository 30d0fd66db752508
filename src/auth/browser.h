#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace qv::auth {

using Environment = std::function<std::optional<std::string>(const std::string&)>;

/// Starts the user's browser on `url` without waiting for it; one implementation per system.
/// POSIX: the first command of $BROWSER (split on blanks, "%s" replaced by the address, else the
/// address appended) or xdg-open. The address is always one argument; no shell is involved.
/// Fails at once when no browser can be shown: inside an SSH session, or with neither a display
/// nor $BROWSER. Windows: the shell's default action for the address, in a normally shown
/// window; http and https addresses only.
Status OpenInBrowser(const std::string& url, const Environment& getenv);

/// Starts the system's command that opens an address in the default browser, without waiting
/// for it. Windows: "cmd" with "/c", "start" and the address, in the form CmdStartCommandLine
/// (auth/start_command.h) makes safe. POSIX: as OpenInBrowser.
Status StartBrowserCommand(const std::string& url, const Environment& getenv);

}  // namespace qv::auth
