#pragma once

#include <cerrno>

namespace qm {

// True for the errno values of a non-blocking call that would have to wait.
inline bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace qm
