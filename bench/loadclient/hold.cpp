// hold: opens N connections (plain or TLS), makes one keep-alive request on
// each so that every proxy has set up both sides and moved data once, then
// keeps them all open and idle. Prints {"ready": N} when all are idle and
// holds them until standard input ends, then prints how many dropped.

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"
#include "stream.hpp"
#include "tools.hpp"

namespace qm::bench {
namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

enum class Phase { Waiting, Connecting, Handshaking, Sending, Receiving, Idle, Dropped };

struct Held {
  std::unique_ptr<Stream> stream;
  Phase phase = Phase::Waiting;
  size_t sent = 0;
  std::string response;
};

// Bytes of a complete response at the front of `text`, or 0 while incomplete.
size_t completeResponse(const std::string& text) {
  const auto headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const auto field = text.find("Content-Length: ");
  const size_t body = field < headEnd ? std::strtoul(text.c_str() + field + 16, nullptr, 10) : 0;
  const size_t total = headEnd + 4 + body;
  return text.size() >= total ? total : 0;
}

class Holder {
 public:
  Holder(const Endpoint& to, SSL_CTX* ctx, int count, int batch)
      : to_(to), ctx_(ctx), held_(static_cast<size_t>(count)), batch_(batch) {}

  int idle() const { return idle_; }
  int dropped() const { return dropped_; }

  // Opens connections, at most `batch` in setup at once, until all are idle
  // or the deadline passes.
  bool establish(Clock::time_point deadline) {
    while (idle_ + dropped_ < static_cast<int>(held_.size()) && Clock::now() < deadline) {
      while (inSetup_ < batch_ && next_ < held_.size()) open(&held_[next_++]);
      for (const epoll_event& ev : epoll_.wait(50)) step(static_cast<Held*>(ev.data.ptr));
    }
    return idle_ == static_cast<int>(held_.size());
  }

  // Watches the idle connections until standard input ends.
  void holdUntilStdinEnds() {
    epoll_.add(STDIN_FILENO, EPOLLIN, nullptr);
    for (;;) {
      for (const epoll_event& ev : epoll_.wait(1000)) {
        if (ev.data.ptr != nullptr) {
          step(static_cast<Held*>(ev.data.ptr));
          continue;
        }
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
      }
    }
  }

 private:
  void open(Held* h) {
    const int fd = startConnect(to_);
    if (fd < 0) die("connect", errno);
    h->stream = std::make_unique<Stream>(fd, ctx_);
    h->phase = Phase::Connecting;
    ++inSetup_;
    epoll_.add(fd, EPOLLOUT, h);
  }

  void drop(Held* h) {
    if (h->phase == Phase::Idle) --idle_;
    if (h->phase != Phase::Idle) --inSetup_;
    h->phase = Phase::Dropped;
    ++dropped_;
    epoll_.remove(h->stream->fd());
    h->stream.reset();
  }

  void wait(Held* h, Io io) { epoll_.modify(h->stream->fd(), interestFor(io), h); }

  void step(Held* h) {
    switch (h->phase) {
      case Phase::Connecting:
        if (connectResult(h->stream->fd()) != 0) return drop(h);
        h->phase = Phase::Handshaking;
        [[fallthrough]];
      case Phase::Handshaking: {
        const Io io = h->stream->handshake();
        if (io == Io::Eof || io == Io::Error) return drop(h);
        if (io != Io::Done) return wait(h, io);
        h->phase = Phase::Sending;
      }
        [[fallthrough]];
      case Phase::Sending:
        return send(h);
      case Phase::Receiving:
        return receive(h);
      case Phase::Idle:
        return wake(h);
      case Phase::Waiting:
      case Phase::Dropped:
        return;
    }
  }

  void send(Held* h) {
    while (h->sent < kRequest.size()) {
      const IoResult r = h->stream->write(kRequest.substr(h->sent));
      if (r.status == Io::Eof || r.status == Io::Error) return drop(h);
      if (r.status != Io::Done) return wait(h, r.status);
      h->sent += r.bytes;
    }
    h->phase = Phase::Receiving;
    receive(h);
  }

  // An idle connection wakes when it ends, or for TLS records that carry no
  // data (such as late session tickets), which it takes in and stays idle.
  void wake(Held* h) {
    char buf[4096];
    for (;;) {
      const IoResult r = h->stream->read(buf);
      if (r.status == Io::Eof || r.status == Io::Error) return drop(h);
      if (r.status != Io::Done) return wait(h, r.status);
    }
  }

  void receive(Held* h) {
    char buf[4096];
    for (;;) {
      const IoResult r = h->stream->read(buf);
      if (r.status == Io::Eof || r.status == Io::Error) return drop(h);
      if (r.status != Io::Done) break;
      h->response.append(buf, r.bytes);
    }
    if (completeResponse(h->response) == 0) return wait(h, Io::WantRead);
    h->response = std::string();
    h->phase = Phase::Idle;
    --inSetup_;
    ++idle_;
    wait(h, Io::WantRead);
  }

  Endpoint to_;
  SSL_CTX* ctx_;
  std::vector<Held> held_;
  int batch_;
  size_t next_ = 0;
  int inSetup_ = 0;
  int idle_ = 0;
  int dropped_ = 0;
  Epoll epoll_;
};

}  // namespace

int runHold(const Args& args) {
  const Endpoint to = parseEndpoint(args.required("to"));
  const std::string suite = args.text("tls", "");
  const int count = static_cast<int>(args.number("count", 1000));
  const int batch = static_cast<int>(args.number("batch", 128));
  const double timeout = args.number("timeout", 120);
  SSL_CTX* ctx = suite.empty() ? nullptr : makeClientContext(suite);

  Holder holder(to, ctx, count, batch);
  if (!holder.establish(after(Clock::now(), timeout))) {
    std::fprintf(stderr, "qmload: %d of %d connections idle, %d dropped\n", holder.idle(), count,
                 holder.dropped());
    return 1;
  }
  std::printf("{\"ready\": %d}\n", holder.idle());
  std::fflush(stdout);
  holder.holdUntilStdinEnds();
  std::printf("{\"held\": %d, \"dropped\": %d}\n", holder.idle(), holder.dropped());
  return 0;
}

}  // namespace qm::bench
