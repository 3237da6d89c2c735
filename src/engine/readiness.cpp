/*
 * Asks the kernel about a socket without reading from it; a query that itself fails counts as no.
 */
#include "engine/readiness.hpp"

#include <poll.h>
#include <sys/ioctl.h>

namespace qm {

bool peerHasEnded(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool bytesArrived(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace qm
