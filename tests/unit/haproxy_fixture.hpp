#pragma once
// HAProxy as a real peer in unit tests: run in the foreground from a
// configuration written into a temporary directory, on loopback ports chosen
// by binding port 0, and stopped when the test ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace qm::haproxytest {

inline constexpr const char* kHaproxy = "/usr/sbin/haproxy";

inline bool installed() {
  return access(kHaproxy, X_OK) == 0;
}

// A loopback socket address of `family` (AF_INET or AF_INET6) and port.
inline sockaddr_storage loopback(int family, std::uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return ss;
}

inline socklen_t lengthOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A listening loopback socket on a port the system chose.
inline int listenOn(int family, std::uint16_t& port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss = loopback(family, 0);
  socklen_t len = lengthOf(ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A port nothing listens on right now, for HAProxy to bind.
inline std::uint16_t freePort(int family = AF_INET) {
  std::uint16_t port = 0;
  const int fd = listenOn(family, port);
  close(fd);
  return port;
}

// A connected loopback socket (reads time out after 30 s), or -1.
inline int connectTo(int family, std::uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage ss = loopback(family, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), lengthOf(ss)) != 0) {
    close(fd);
    return -1;
  }
  const timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

class Haproxy {
 public:
  Haproxy() {
    char dirTemplate[] = "/tmp/qm-haproxy-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
  }
  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;
  ~Haproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Writes a file into the directory and returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Starts it with `config` and waits (bounded) until it accepts connections.
  // It is probed on a frontend of its own that closes every connection at
  // once, so no probe ever reaches a backend of the test.
  bool start(const std::string& config) {
    const std::uint16_t readyPort = freePort();
    const std::string cfg =
        file("haproxy.cfg", config + "frontend fixture_ready\n  bind 127.0.0.1:" +
                                std::to_string(readyPort) + "\n  tcp-request connection reject\n");
    const char* argv[] = {kHaproxy, "-db", "-q", "-f", cfg.c_str(), nullptr};
    if (posix_spawn(&pid_, kHaproxy, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return false;
      }
      const int fd = connectTo(AF_INET, readyPort);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qm::haproxytest
