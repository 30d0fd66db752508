#pragma once

#include <cstdint>

namespace qv {

/// Readies a socket, opened and not yet bound, to listen on a port of its own. On POSIX it may
/// bind while connections of an earlier server on that port linger (SO_REUSEADDR, which there
/// never lets two listeners share a port). On Windows no other socket may bind the port while it
/// is held (SO_EXCLUSIVEADDRUSE): SO_REUSEADDR there would let a second server take it over.
/// Returns 0, or the system's error code.
int PrepareListeningSocket(std::intptr_t native_socket);

}  // namespace qv
