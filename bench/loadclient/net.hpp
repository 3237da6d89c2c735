#pragma once
// Socket plumbing shared by the load tools: loopback listeners, non-blocking
// connects, an epoll wrapper and the file-descriptor limit.

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

// Prints "qmload: <what>" (with errno's text when sysErr is set) and exits 2.
[[noreturn]] void die(std::string_view what, int sysErr = 0);

// A resolved "HOST:PORT" or "[V6]:PORT"; exits on a malformed text.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
Endpoint parseEndpoint(const std::string& text);

// Listens on 127.0.0.1 at a port chosen by the kernel; returns the socket and
// stores the port.
int listenLoopback(uint16_t& port);

// Starts a non-blocking connect; the socket becomes writable when it is done.
int startConnect(const Endpoint& to);

// The pending error of a socket whose non-blocking connect has finished.
int connectResult(int fd);

void setNonBlocking(int fd);
void setNoDelay(int fd);

// Raises RLIMIT_NOFILE to its hard limit, so that tens of thousands of
// connections fit.
void raiseFileLimit();

class Epoll {
 public:
  Epoll();
  ~Epoll();
  Epoll(const Epoll&) = delete;
  Epoll& operator=(const Epoll&) = delete;

  void add(int fd, uint32_t events, void* tag);
  void modify(int fd, uint32_t events, void* tag);
  void remove(int fd);
  // Waits at most timeoutMs; returns the ready events.
  std::span<epoll_event> wait(int timeoutMs);

 private:
  int fd_;
  epoll_event events_[256];
};

// Seconds as a double between two clock points.
double secondsBetween(Clock::time_point from, Clock::time_point to);

// The clock point `seconds` after `from`.
Clock::time_point after(Clock::time_point from, double seconds);

}  // namespace qm::bench
