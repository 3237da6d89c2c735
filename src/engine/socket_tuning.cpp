/*
 * Sets TCP options on a raw descriptor, dropping setsockopt's result, so one refused option does
 * not keep the next from being tried.
 */
#include "engine/socket_tuning.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace qm {
namespace {

constexpr int kProbeInterval = 10;  // seconds, at most
constexpr int kProbes = 6;

void setInt(int fd, int level, int option, int value) {
  ::setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

void tuneSocket(int fd, std::optional<std::chrono::seconds> keepalive) {
  setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (keepalive) setKeepalive(fd, *keepalive);
}

void setKeepalive(int fd, std::chrono::seconds keepalive) {
  const int idle = static_cast<int>(keepalive.count());
  setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  // With 4 s of idle time the probes come every 4 s, with 60 s every 10 s.
  setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, std::min(idle, kProbeInterval));
  setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kProbes);
  // Switched on last, so the first probe is already timed by the values above.
  setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

void setCork(int fd, bool on) {
  setInt(fd, IPPROTO_TCP, TCP_CORK, on ? 1 : 0);
}

}  // namespace qm
