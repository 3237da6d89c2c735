/*
 * Creates the non-blocking TCP sockets of the load tools and the epoll set that drives them, and
 * ends the process where a tool could not go on. A client parses its address, starts the connect,
 * registers the socket for writability and, once epoll reports it, asks connectResult how the
 * connect went. A server gets a listening socket and its port instead. Errors travel through
 * errno, so it has to be read before another call can change it.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::bench {

void die(std::string_view what, int sysErr) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  if (sysErr != 0) {
    std::fprintf(stderr, "qmload: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 std::strerror(sysErr));
  } else {
    std::fprintf(stderr, "qmload: %.*s\n", static_cast<int>(what.size()), what.data());
  }
  std::exit(2);
}

Endpoint parseEndpoint(const std::string& text) {
  // The last colon splits the text: "[::1]:443" gives the host "[::1]" and the port 443. Only
  // numeric addresses pass, as inet_pton resolves no names.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) die("address without port: " + text);
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) die("bad port in " + text);
  Endpoint ep;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) die("bad address " + host);
    // connect() gets this length, so it must match the family stored above.
    ep.len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ep.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) die("bad address " + host);
    ep.len = sizeof(sockaddr_in);
  }
  return ep;
}

int listenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind", errno);
  if (listen(fd, 4096) != 0) die("listen", errno);
  socklen_t len = sizeof sa;
  // sa went into bind with port 0, which lets the kernel choose, so the real port can only be read
  // back afterwards.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int startConnect(const Endpoint& to) {
  const int fd = socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", errno);
  setNoDelay(fd);
  // EINPROGRESS is the normal answer here. Other failures return -1 with errno set, so that the
  // caller decides whether to stop or to count an error.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0 &&
      errno != EINPROGRESS) {
    // close() may overwrite errno, which the caller still needs.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int connectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so a second call would return 0. It is 0 during a pending
  // connect as well, so ask only after epoll has reported the socket.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void setNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Raising the soft limit up to the hard one needs no privilege.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

Epoll::Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) die("epoll_create1", errno);
}

Epoll::~Epoll() {
  close(fd_);
}

void Epoll::add(int fd, uint32_t events, void* tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl add", errno);
}

// Replaces both the event mask and the tag, so the caller must pass the tag again.
void Epoll::modify(int fd, uint32_t events, void* tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  if (epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) != 0) die("epoll_ctl mod", errno);
}

void Epoll::remove(int fd) {
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

std::span<epoll_event> Epoll::wait(int timeoutMs) {
  // The result points into events_ and is overwritten by the next wait. Ready sockets beyond 256
  // are left for later calls.
  const int n = epoll_wait(fd_, events_, 256, timeoutMs);
  if (n < 0) {
    // A signal looks like a timeout to the caller: an empty batch.
    if (errno == EINTR) return {};
    die("epoll_wait", errno);
  }
  return {events_, static_cast<size_t>(n)};
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Clock::time_point after(Clock::time_point from, double seconds) {
  // The clock counts in whole ticks, so the fractional seconds need an explicit cast, which cuts
  // off any part below a tick.
  return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace qm::bench
