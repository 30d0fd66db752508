/*
 * Claims the port exclusively, which must happen before the bind; Winsock reports failures through
 * WSAGetLastError, not errno.
 */
#include <winsock2.h>

#include "common/listen_socket.h"

namespace qv {

int PrepareListeningSocket(std::intptr_t native_socket) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

}  // namespace qv
