#pragma once
// Closing a TCP connection as an abort.

#include <sys/socket.h>

namespace qm {

// Makes the next close of `fd` send a reset instead of the end of the
// stream, dropping whatever is not yet sent: the peer learns that the
// connection was cut, not ended.
inline void setResetOnClose(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace qm
