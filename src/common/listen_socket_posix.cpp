/*
 * Sets SO_REUSEADDR, which must happen before the bind, and returns errno if setsockopt fails.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/listen_socket.h"

namespace qv {

int PrepareListeningSocket(std::intptr_t native_socket) {
  int on = 1;
  if (setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace qv
