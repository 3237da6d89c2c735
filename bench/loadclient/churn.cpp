// churn: keeps C connections in flight, each one new: connect, (full TLS
// handshake), one small request asking the backend to close, the response up
// to the end of the stream, close; then the slot starts over. Counts the
// connections completed per second after a warm-up. With --resume each slot
// keeps the session of its first connection that got a ticket and offers it
// on every later one; the count of those the server resumed is printed too.

#include <sys/epoll.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net.hpp"
#include "stream.hpp"
#include "tools.hpp"

namespace qm::bench {
namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
constexpr std::string_view kGoodStatus = "HTTP/1.1 200";
constexpr double kStuckSeconds = 5;

enum class Phase { Connecting, Handshaking, Sending, Receiving };

struct Slot {
  std::unique_ptr<Stream> stream;
  Phase phase = Phase::Connecting;
  size_t sent = 0;
  std::string head;  // the first bytes of the response, to check its status
  Clock::time_point started;
  Session session;  // with --resume: offered on each new connection
};

class Churn {
 public:
  Churn(const Endpoint& to, SSL_CTX* ctx, int concurrency, bool resume)
      : to_(to), ctx_(ctx), resume_(resume) {
    slots_.resize(static_cast<size_t>(concurrency));
  }

  template <class Done>
  void runUntil(Clock::time_point deadline, Done done) {
    while (!done() && Clock::now() < deadline) {
      refill();
      for (const epoll_event& ev : epoll_.wait(50)) step(static_cast<Slot*>(ev.data.ptr));
    }
  }

  unsigned long long completed() const { return completed_; }
  unsigned long long errors() const { return errors_; }
  unsigned long long resumed() const { return resumed_; }

 private:
  // Starts a connection in every empty slot and gives up stuck ones.
  void refill() {
    const auto now = Clock::now();
    for (Slot& s : slots_) {
      if (s.stream && secondsBetween(s.started, now) > kStuckSeconds) finish(&s, false);
      if (!s.stream) start(&s, now);
    }
  }

  void start(Slot* s, Clock::time_point now) {
    const int fd = startConnect(to_);
    if (fd < 0) {
      ++errors_;
      return;
    }
    s->stream = std::make_unique<Stream>(fd, ctx_);
    s->phase = Phase::Connecting;
    s->sent = 0;
    s->head.clear();
    s->started = now;
    if (s->session) s->stream->offerSession(s->session.get());
    epoll_.add(fd, EPOLLOUT, s);
  }

  void finish(Slot* s, bool ok) {
    if (ok && s->stream->resumed()) ++resumed_;
    if (ok && resume_) {
      s->stream->markClosed();
      if (!s->session) s->session = s->stream->resumableSession();
    }
    epoll_.remove(s->stream->fd());
    s->stream.reset();
    ++(ok ? completed_ : errors_);
  }

  void wait(Slot* s, Io io) { epoll_.modify(s->stream->fd(), interestFor(io), s); }

  void step(Slot* s) {
    if (!s->stream) return;
    if (s->phase == Phase::Connecting) {
      if (connectResult(s->stream->fd()) != 0) return finish(s, false);
      s->phase = Phase::Handshaking;
    }
    if (s->phase == Phase::Handshaking) {
      const Io io = s->stream->handshake();
      if (io == Io::Eof || io == Io::Error) return finish(s, false);
      if (io != Io::Done) return wait(s, io);
      s->phase = Phase::Sending;
    }
    if (s->phase == Phase::Sending) {
      while (s->sent < kRequest.size()) {
        const IoResult r = s->stream->write(kRequest.substr(s->sent));
        if (r.status == Io::Eof || r.status == Io::Error) return finish(s, false);
        if (r.status != Io::Done) return wait(s, r.status);
        s->sent += r.bytes;
      }
      s->phase = Phase::Receiving;
    }
    receive(s);
  }

  void receive(Slot* s) {
    for (;;) {
      const IoResult r = s->stream->read(buf_);
      if (r.status == Io::Done) {
        const size_t want = kGoodStatus.size() - std::min(s->head.size(), kGoodStatus.size());
        s->head.append(buf_, std::min(want, r.bytes));
        continue;
      }
      if (r.status == Io::Eof) return finish(s, s->head == kGoodStatus);
      if (r.status == Io::Error) return finish(s, false);
      return wait(s, r.status);
    }
  }

  Endpoint to_;
  SSL_CTX* ctx_;
  bool resume_;
  Epoll epoll_;
  std::vector<Slot> slots_;
  char buf_[16384];
  unsigned long long completed_ = 0;
  unsigned long long errors_ = 0;
  unsigned long long resumed_ = 0;
};

// What one thread's connections did between the end of the warm-up and the
// end of the run.
struct Tally {
  unsigned long long done = 0;
  unsigned long long errors = 0;
  unsigned long long resumed = 0;
  unsigned long long total = 0;  // warm-up included: the work the proxy's CPU time covers
};

Tally churnIn(const Endpoint& to, SSL_CTX* ctx, int concurrency, bool resume,
              Clock::time_point warmEnd, Clock::time_point end) {
  Churn churn(to, ctx, concurrency, resume);
  churn.runUntil(warmEnd, [] { return false; });
  const Tally before{churn.completed(), churn.errors(), churn.resumed(), 0};
  churn.runUntil(end, [] { return false; });
  return {churn.completed() - before.done, churn.errors() - before.errors,
          churn.resumed() - before.resumed, churn.completed()};
}

}  // namespace

// With --threads T the slots are shared out over T threads, each with its own
// epoll loop: one thread's full handshakes would otherwise bound the rate
// before the proxy does. All threads share the same warm-up and run windows.
int runChurn(const Args& args) {
  const Endpoint to = parseEndpoint(args.required("to"));
  const std::string suite = args.text("tls", "");
  const int concurrency = static_cast<int>(args.number("concurrency", 16));
  const int threads = static_cast<int>(args.number("threads", 1));
  const double seconds = args.number("seconds", 3);
  const double warmup = args.number("warmup", 1);
  const bool resume = args.flag("resume");
  if (resume && suite.empty()) die("--resume needs --tls");
  if (threads < 1 || threads > concurrency) die("--threads must be between 1 and --concurrency");
  SSL_CTX* ctx = suite.empty() ? nullptr
                 : resume      ? makeResumingClientContext(suite)
                               : makeClientContext(suite);

  const auto warmEnd = after(Clock::now(), warmup);
  const auto end = after(warmEnd, seconds);
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int i = 0; i < threads; ++i) {
      const int slots = concurrency / threads + (i < concurrency % threads ? 1 : 0);
      running.emplace_back([&, i, slots] {
        tallies[static_cast<size_t>(i)] = churnIn(to, ctx, slots, resume, warmEnd, end);
      });
    }
  }
  const double elapsed = secondsBetween(warmEnd, Clock::now());

  Tally sum;
  for (const Tally& t : tallies) {
    sum.done += t.done;
    sum.errors += t.errors;
    sum.resumed += t.resumed;
    sum.total += t.total;
  }
  std::printf(
      "{\"concurrency\": %d, \"threads\": %d, \"seconds\": %.3f, \"completed\": %llu, "
      "\"errors\": %llu, \"per_s\": %.1f, \"total_completed\": %llu, \"resumed\": %llu}\n",
      concurrency, threads, elapsed, sum.done, sum.errors, static_cast<double>(sum.done) / elapsed,
      sum.total, sum.resumed);
  return sum.done > 0 ? 0 : 1;
}

}  // namespace qm::bench
