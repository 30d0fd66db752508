#pragma once

#include <string>

#include "auth/browser.h"
#include "common/error.h"

namespace qv::auth {

/// The command line on which cmd.exe starts `url` in the default browser, as UTF-8:
/// `cmd.exe /d /v:off /c start "" "URL"`. cmd reads its command line for commands, so only an
/// address it cannot read as more than that is passed: http or https only (anything else `start`
/// would run as a program or open as a file), every character outside those of RFC 3986
/// percent-encoded (so no quote can end the quoted address and no blank split it), a "%" that
/// begins no percent-encoding encoded as "%25", and refused when two of its "%" enclose the name
/// of a variable that cmd would put in between (`getenv`'s, or one cmd makes up itself), alone or
/// sliced or substituted ("%NAME:~0,2%", "%NAME:x=y%").
/// Portable text work, tested on every system.
Result<std::string> CmdStartCommandLine(const std::string& url, const Environment& getenv);

}  // namespace qv::auth
