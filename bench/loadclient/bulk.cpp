// bulk: opens N streams (plain or TLS) to a source backend, possibly through a
// proxy, and measures the bytes received per second over all of them after a
// warm-up. One thread drives all streams.

#include <sys/epoll.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net.hpp"
#include "stream.hpp"
#include "tools.hpp"

namespace qm::bench {
namespace {

// With the 256 KiB buffer below, one wakeup takes at most 8 × 256 KiB = 2 MiB from a stream before
// the others get their turn.
constexpr int kReadsPerWakeup = 8;
// Covers the connects and handshakes of all streams together, not of each one.
constexpr double kSetupLimitSeconds = 10;

// epoll holds a raw pointer to this object as the event tag, so it lives on the heap, where its
// address stays the same while conns_ grows. The flags only go from false to true, which lets
// step() resume where it stopped.
struct BulkConn {
  std::unique_ptr<Stream> stream;
  bool connected = false;
  bool handshaken = false;
  bool ended = false;
};

class Bulk {
 public:
  // All streams read into the one buf_, since the data is only counted and then overwritten.
  Bulk(const Endpoint& to, SSL_CTX* ctx, int streams) : buf_(size_t{256} * 1024) {
    for (int i = 0; i < streams; ++i) {
      const int fd = startConnect(to);
      if (fd < 0) die("connect", errno);
      auto c = std::make_unique<BulkConn>();
      c->stream = std::make_unique<Stream>(fd, ctx);
      epoll_.add(fd, EPOLLOUT, c.get());
      conns_.push_back(std::move(c));
    }
  }

  // Drives the streams until done() holds or the deadline passes.
  template <class Done>
  void runUntil(Clock::time_point deadline, Done done) {
    // The time is checked between batches, so a run can pass the deadline by up to one 50 ms wait
    // plus the handling of a batch. runBulk therefore divides by the time measured, not the time
    // asked for.
    while (!done() && Clock::now() < deadline) {
      for (const epoll_event& ev : epoll_.wait(50)) step(static_cast<BulkConn*>(ev.data.ptr));
    }
  }

  unsigned long long bytes() const { return bytes_; }
  int established() const { return established_; }
  int ended() const { return ended_; }

 private:
  void end(BulkConn* c) {
    // The Stream stays in conns_ and only leaves epoll, which would otherwise report the finished
    // socket on each wait.
    c->ended = true;
    ++ended_;
    epoll_.remove(c->stream->fd());
  }

  void step(BulkConn* c) {
    if (c->ended) return;
    if (!c->connected) {
      if (connectResult(c->stream->fd()) != 0) return end(c);
      c->connected = true;
    }
    if (!c->handshaken) {
      const Io io = c->stream->handshake();
      if (io == Io::Eof || io == Io::Error) return end(c);
      if (io != Io::Done) return epoll_.modify(c->stream->fd(), interestFor(io), c);
      c->handshaken = true;
      ++established_;
    }
    // Reading starts right after the handshake without waiting for an event, because TLS may
    // already hold data that epoll cannot see.
    for (int i = 0; i < kReadsPerWakeup; ++i) {
      const IoResult r = c->stream->read(buf_);
      if (r.status == Io::Done) {
        bytes_ += r.bytes;
        continue;
      }
      if (r.status == Io::Eof || r.status == Io::Error) return end(c);
      return epoll_.modify(c->stream->fd(), interestFor(r.status), c);
    }
    // Reached after eight reads that all returned data. The registration is level-triggered, so
    // bytes left in the socket wake the stream again at the next wait.
    epoll_.modify(c->stream->fd(), EPOLLIN, c);
  }

  Epoll epoll_;
  std::vector<std::unique_ptr<BulkConn>> conns_;
  std::vector<char> buf_;
  unsigned long long bytes_ = 0;
  int established_ = 0;
  int ended_ = 0;
};

}  // namespace

int runBulk(const Args& args) {
  const Endpoint to = parseEndpoint(args.required("to"));
  const std::string suite = args.text("tls", "");
  const int streams = static_cast<int>(args.number("streams", 1));
  const double seconds = args.number("seconds", 3);
  const double warmup = args.number("warmup", 1);
  SSL_CTX* ctx = suite.empty() ? nullptr : makeClientContext(suite);

  Bulk bulk(to, ctx, streams);
  const auto setupEnd = after(Clock::now(), kSetupLimitSeconds);
  bulk.runUntil(setupEnd, [&] { return bulk.established() + bulk.ended() == streams; });
  if (bulk.established() < streams) {
    die("only " + std::to_string(bulk.established()) + " of " + std::to_string(streams) +
        " streams were established");
  }
  // The condition is never true, so the warm-up runs its full time. Its bytes land in bytes_ too,
  // and `before` takes them out again.
  bulk.runUntil(after(Clock::now(), warmup), [] { return false; });

  const unsigned long long before = bulk.bytes();
  const auto from = Clock::now();
  // ended() never goes down, so a stream lost during the warm-up also stops this run, before its
  // first wait.
  bulk.runUntil(after(from, seconds), [&] { return bulk.ended() > 0; });
  const double elapsed = secondsBetween(from, Clock::now());
  if (bulk.ended() > 0) die(std::to_string(bulk.ended()) + " streams ended before the time was up");

  const double bytes = static_cast<double>(bulk.bytes() - before);
  // For example, 1.25e9 bytes in 2 s give 1.25e9 * 8 / 2 / 1e9 = 5 Gbit/s. total_bytes also
  // includes what arrived before the measured window.
  std::printf(
      "{\"streams\": %d, \"seconds\": %.3f, \"bytes\": %.0f, \"gbit_per_s\": %.4f, "
      "\"total_bytes\": %llu}\n",
      streams, elapsed, bytes, bytes * 8 / elapsed / 1e9, bulk.bytes());
  return 0;
}

}  // namespace qm::bench
