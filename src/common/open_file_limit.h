#pragma once

namespace qv {

/// Lets this process open as many descriptors as the system grants it: every connection and
/// websocket of a server holds one, and the usual soft limit on POSIX (1024) is far below what
/// a server may need. On Windows sockets are handles with no such per-process limit: nothing to
/// raise there.
void RaiseOpenFileLimit();

}  // namespace qv
