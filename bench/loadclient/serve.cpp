// The backend of every scenario: a single-threaded epoll server on 127.0.0.1.
//   http:   answers each request (headers only, no body) with a fixed
//           response; keeps the connection unless the request asks to close.
//   source: sends bytes as fast as the peer takes them, for bulk downloads.
// With --proxy-protocol every connection must open with a PROXY v1 or v2
// header, which is checked and dropped; a connection without one is closed.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "net.hpp"
#include "tools.hpp"

namespace qm::bench {
namespace {

// Limits the input left over once complete requests are cut out, so a head that never ends cannot
// grow `in` without bound.
constexpr size_t kMaxRequestHead = size_t{64} * 1024;
// At most 16 × 256 KiB = 4 MiB go to one peer before the loop serves the others.
constexpr int kWritesPerWakeup = 16;

struct Conn {
  int fd;
  // Received bytes not consumed yet: the start of a PROXY header or of a request head.
  std::string in;
  std::string out;
  // Once set it stays set; the close waits until `out` is empty.
  bool closeAfter = false;
  bool headerPending = false;
};

enum class Header { Taken, Incomplete, Bad };

// Drops a PROXY header from the front of `in`.
Header takeProxyHeader(std::string& in) {
  // The length is given because the signature contains a zero byte, where a plain C string would
  // end.
  constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
  constexpr size_t kV2Fixed = 16;
  constexpr size_t kV1Max = 107;
  const std::string_view seen(in);
  // Compares only as many bytes as have arrived, so a header split over several reads counts as
  // incomplete, not as bad.
  if (seen.starts_with(kV2Signature.substr(0, std::min(seen.size(), kV2Signature.size())))) {
    if (seen.size() < kV2Fixed) return Header::Incomplete;
    // Bytes 14 and 15 hold the size of the rest, high byte first: 0x00 0x0C gives 16 + 12 = 28
    // bytes to drop. Without the unsigned casts, a byte from 0x80 up could turn negative.
    const size_t length =
        kV2Fixed + (static_cast<size_t>(static_cast<unsigned char>(seen[14])) << 8U |
                    static_cast<unsigned char>(seen[15]));
    if (seen.size() < length) return Header::Incomplete;
    // `seen` looks into `in`, so it must not be used after this erase.
    in.erase(0, length);
    return Header::Taken;
  }
  if (!std::string_view("PROXY ").starts_with(seen.substr(0, 6))) return Header::Bad;
  const size_t end = seen.find("\r\n");
  // Without a line end, 106 bytes still wait for more, while 107 are refused.
  if (end == std::string_view::npos) return seen.size() < kV1Max ? Header::Incomplete : Header::Bad;
  in.erase(0, end + 2);
  return Header::Taken;
}

bool asksToClose(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("connection: close") != std::string::npos;
}

class Server {
 public:
  Server(bool source, size_t bodySize, bool proxyHeader)
      : source_(source), proxyHeader_(proxyHeader), chunk_(size_t{256} * 1024, 'q') {
    response_ = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
                std::string(bodySize, 'x');
  }

  [[noreturn]] void run() {
    uint16_t port = 0;
    listener_ = listenLoopback(port);
    epoll_.add(listener_, EPOLLIN, nullptr);
    std::printf("listening 127.0.0.1:%u\n", port);
    // Output to a pipe is buffered and run() never returns, so without the flush a reader would
    // keep waiting for the port.
    std::fflush(stdout);
    for (;;) {
      for (const epoll_event& ev : epoll_.wait(1000)) {
        // Only the listener is registered with a null tag; connections carry their Conn.
        if (ev.data.ptr == nullptr) {
          acceptAll();
        } else {
          serve(static_cast<Conn*>(ev.data.ptr), ev.events);
        }
      }
    }
  }

 private:
  void acceptAll() {
    // Connections beyond 256 stay in the backlog, and the level-triggered listener reports them at
    // the next wait.
    for (int i = 0; i < 256; ++i) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      setNoDelay(fd);
      auto conn = std::make_unique<Conn>(Conn{fd, {}, {}, false, proxyHeader_});
      // A source sends only once the header is taken.
      epoll_.add(fd, source_ && !proxyHeader_ ? EPOLLIN | EPOLLOUT : EPOLLIN, conn.get());
      // Moving the pointer leaves the Conn where it is, so the tag given to epoll stays valid.
      conns_.emplace(fd, std::move(conn));
    }
  }

  void drop(Conn* c) {
    epoll_.remove(c->fd);
    close(c->fd);
    // Frees the Conn, so c must not be used afterwards. The entry has to go because the kernel may
    // reuse the descriptor number, and emplace would not replace an old entry.
    conns_.erase(c->fd);
  }

  void serve(Conn* c, uint32_t events) {
    const bool alive = source_ ? serveSource(c, events) : serveHttp(c, events);
    if (!alive) drop(c);
  }

  // Reads what the peer sends into `in`; false on its end, an error or a
  // missing PROXY header.
  static bool receive(Conn* c) {
    char buf[16384];
    const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c->in.append(buf, static_cast<size_t>(n));
    if (!c->headerPending) return true;
    const Header header = takeProxyHeader(c->in);
    // Bytes after a complete header stay in `in` as the first data of the connection.
    c->headerPending = header == Header::Incomplete;
    return header != Header::Bad;
  }

  bool serveSource(Conn* c, uint32_t events) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) return false;
    if ((events & EPOLLIN) != 0) {
      // Remembers the state before the read, so that sending is switched on just once, by the read
      // that completes the header.
      const bool pending = c->headerPending;
      if (!receive(c)) return false;
      if (c->headerPending) return true;  // `in` keeps the header's start
      // A source ignores what its peer says; clearing keeps `in` from growing.
      c->in.clear();
      if (pending) epoll_.modify(c->fd, EPOLLIN | EPOLLOUT, c);
    }
    if ((events & EPOLLOUT) == 0) return true;
    for (int i = 0; i < kWritesPerWakeup; ++i) {
      // The chunk is one repeated byte, so after a partial send the next one can start at the
      // front again.
      const ssize_t n = send(c->fd, chunk_.data(), chunk_.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
    }
    return true;
  }

  bool serveHttp(Conn* c, uint32_t events) {
    if ((events & EPOLLERR) != 0) return false;
    // A hangup with input still waiting goes on to the read, so requests already received are not
    // lost.
    if ((events & EPOLLIN) == 0 && (events & EPOLLHUP) != 0) return false;
    if ((events & EPOLLIN) != 0 && !readRequests(c)) return false;
    if (!flush(c)) return false;
    if (c->out.empty() && c->closeAfter) return false;
    // An idle socket is nearly always writable, so asking for EPOLLOUT with nothing to send would
    // make the loop spin.
    epoll_.modify(c->fd, c->out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, c);
    return true;
  }

  bool readRequests(Conn* c) {
    if (!receive(c)) return false;
    // One read may bring several requests: two complete heads append two responses, in order.
    while (!c->headerPending) {
      const auto end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      c->closeAfter = c->closeAfter || asksToClose(std::string_view(c->in).substr(0, end));
      c->in.erase(0, end + 4);
      c->out += response_;
    }
    return c->in.size() <= kMaxRequestHead;
  }

  static bool flush(Conn* c) {
    while (!c->out.empty()) {
      const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      // A full socket buffer is no failure: the rest stays in `out` and serveHttp waits for
      // EPOLLOUT.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c->out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  bool source_;
  bool proxyHeader_;
  std::string chunk_;
  std::string response_;
  int listener_ = -1;
  Epoll epoll_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int runServe(const Args& args) {
  const std::string mode = args.text("mode", "http");
  if (mode != "http" && mode != "source") die("unknown serve mode " + mode);
  // Args stores "1" for an option without a value, so a bare --proxy-protocol turns the header
  // check on.
  Server server(mode == "source", static_cast<size_t>(args.number("body", 64)),
                args.text("proxy-protocol", "") == "1");
  server.run();
}

}  // namespace qm::bench
