#include "engine/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "engine/buffered_copy.hpp"
#include "engine/coro.hpp"
#include "engine/flow.hpp"
#include "engine/second_later.hpp"
#include "engine/socket_tuning.hpp"
#include "engine/splice_copy.hpp"
#include "engine/write_stall.hpp"

namespace qm {
namespace {

template <class Src, class Dst>
asio::awaitable<CopyEnd> copy(Src& src, Dst& dst, Flow& flow) {
  return bufferedCopy(src, dst, flow);
}

asio::awaitable<CopyEnd> copy(PlainStream& src, PlainStream& dst, Flow& flow) {
  return spliceCopy(src, dst, flow);
}

// The two connections of one relay and what their tasks share: the two
// copiers and, while a limit is in force, the watchdog. All of them run on
// the connection's own worker, so closing from any one is a plain call: the
// pending waits of the others end with an error, and they stop without
// touching the connections again.
template <class Client, class Backend>
class Pair final : public CuttablePair,
                   public WriteStallListener,
                   public SecondLaterTarget,
                   public std::enable_shared_from_this<Pair<Client, Backend>> {
 public:
  Pair(Client client, Backend backend, PairSettings settings, ConnectionTicket ticket)
      : client_(std::move(client)),
        backend_(std::move(backend)),
        limits_(settings.watch),
        backendKeepalive_(settings.backendKeepalive),
        ticket_(std::move(ticket)) {
    client_.setStallListener(this);
    backend_.setStallListener(this);
  }

  ~Pair() {
    if (ConnectionRecord* record = ticket_.life.record()) {
      record->bytesUp = up_.written;
      record->bytesDown = down_.written;
    }
  }

  // Starts both copiers, as tasks of their own on the client's worker, and
  // the backend's keep-alive and the watchdog where they are asked for. A
  // copier's end is a completion handler, not a coroutine around the copy,
  // so an idle direction keeps one frame less; the handlers keep the pair
  // alive while the copiers run.
  void start(const std::shared_ptr<Pair>& self) {
    const auto executor = client_.socket().get_executor();
    asio::co_spawn(executor, copy(client_, backend_, up_),
                   [self](const std::exception_ptr& thrown, CopyEnd end) {
                     self->directionEnded(thrown ? CopyEnd::Failed : end, EndedBy::Client,
                                          self->backend_, self->upEnded_, self->downEnded_);
                   });
    asio::co_spawn(executor, copy(backend_, client_, down_),
                   [self](const std::exception_ptr& thrown, CopyEnd end) {
                     self->directionEnded(thrown ? CopyEnd::Failed : end, EndedBy::Backend,
                                          self->client_, self->downEnded_, self->upEnded_);
                   });
    if (backendKeepalive_) callASecondLater(executor, this->weak_from_this());
    if (limits_.idle) watch();
  }

  void cut() override {
    noteEnd(EndedBy::Stop, EndReason::Reset);
    abortBoth();
  }

  // Keep-alive for the backend, asked for at the start, and the watchdog of
  // a pair that has half-closed since: the ones that have not ended by now.
  void aSecondLater() override {
    if (closed_) return;
    if (backendKeepalive_ && !keepaliveOn_) {
      setKeepalive(backend_.socket().native_handle(), *backendKeepalive_);
      keepaliveOn_ = true;
    }
    if (upEnded_ || downEnded_) watch();
  }

  void writeStalled() override {
    stalled_ = true;
    watch();
  }

 private:
  // `source` is the side this direction reads from.
  template <class Dst>
  void directionEnded(CopyEnd end, EndedBy source, Dst& dst, bool& ended, const bool& otherEnded) {
    if (closed_) return;
    if (end == CopyEnd::Failed) {
      noteEnd(source, EndReason::Reset);
      abortBoth();
      return;
    }
    noteEnd(source, EndReason::Clean);
    ended = true;
    if (otherEnded) {
      closeBoth();
      return;
    }
    if (std::optional<Status> passed = dst.shutdownWriteNow()) {
      endPassed(*passed, source, dst);
      return;
    }
    if constexpr (std::is_same_v<Dst, TlsStream>) {
      asio::co_spawn(dst.socket().get_executor(),
                     passEndLater(this->shared_from_this(), dst, source), asio::detached);
    }
  }

  // A close_notify that has to wait for room.
  asio::awaitable<void> passEndLater(std::shared_ptr<Pair> /*alive*/, TlsStream& dst,
                                     EndedBy source) {
    const Status passed = co_await dst.shutdownWrite();
    endPassed(passed, source, dst);
  }

  template <class Dst>
  void endPassed(const Status& passed, EndedBy source, Dst& dst) {
    if (closed_) return;
    if (!passed) {
      noteEnd(source == EndedBy::Client ? EndedBy::Backend : EndedBy::Client, EndReason::Reset);
      abortBoth();
      return;
    }
    // The other side usually follows at once; the close limit is watched
    // only for pairs still half-closed a second later.
    if (limits_.close) callASecondLater(dst.socket().get_executor(), this->weak_from_this());
  }

  PairState state(Clock::duration quiet) const {
    return {quiet, upEnded_ || downEnded_, stalled_, up_.holdsBytes() || down_.holdsBytes()};
  }

  // Starts the watchdog when a limit is in force and none runs yet.
  void watch() {
    if (watching_ || closed_ || !watchPeriod(limits_, state({}))) return;
    watching_ = true;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(client_.socket().get_executor());
    asio::co_spawn(timer_->get_executor(), watchdog(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> watchdog(std::shared_ptr<Pair> /*alive*/) {
    Flow up = up_;
    Flow down = down_;
    Clock::time_point movedAt = Clock::now();
    for (;;) {
      const auto period = watchPeriod(limits_, state({}));
      if (closed_ || !period) break;
      timer_->expires_after(*period);
      co_await timer_->async_wait(useTuple);
      if (closed_) break;
      const Clock::time_point now = Clock::now();
      if (up_ != up || down_ != down) {
        up = up_;
        down = down_;
        movedAt = now;
        continue;
      }
      const Verdict verdict = judge(limits_, state(now - movedAt), [this] { return sourceLeft(); });
      if (verdict == Verdict::Close) {
        noteEnd(EndedBy::TimeLimit, EndReason::Clean);
        closeBoth();
      }
      if (verdict == Verdict::Abort) {
        noteEnd(EndedBy::TimeLimit, EndReason::Reset);
        abortBoth();
      }
    }
    watching_ = false;
  }

  // The record's end: the first clean end names who ended the connection; a
  // failure, a time limit or a cut afterwards takes its place.
  void noteEnd(EndedBy by, EndReason reason) {
    ConnectionRecord* record = ticket_.life.record();
    if (record == nullptr || closed_) return;
    if (endNoted_ && by != EndedBy::TimeLimit && reason == EndReason::Clean) return;
    endNoted_ = true;
    record->endedBy = by;
    record->reason = reason;
  }

  // Whether a connection whose bytes wait in the relay has ended its side.
  bool sourceLeft() {
    return (up_.holdsBytes() && client_.peerLeft()) || (down_.holdsBytes() && backend_.peerLeft());
  }

  void closeBoth() {
    if (closed_) return;
    closed_ = true;
    backend_.close();
    client_.close();
    if (timer_) timer_->cancel();
  }

  void abortBoth() {
    if (closed_) return;
    closed_ = true;
    backend_.abort();
    client_.abort();
    if (timer_) timer_->cancel();
  }

  Client client_;
  Backend backend_;
  const WatchLimits limits_;
  const std::optional<std::chrono::seconds> backendKeepalive_;
  ConnectionTicket ticket_;
  Flow up_;    // client to backend
  Flow down_;  // backend to client
  // Made on the first watch only: most pairs never need it.
  std::unique_ptr<asio::steady_timer> timer_;
  bool upEnded_ = false;
  bool downEnded_ = false;
  bool stalled_ = false;
  bool watching_ = false;
  bool keepaliveOn_ = false;
  bool endNoted_ = false;
  bool closed_ = false;
};

template <class Client, class Backend>
void relay(Client client, Backend backend, PairSettings settings, ConnectionTicket ticket) {
  const auto pair = std::make_shared<Pair<Client, Backend>>(std::move(client), std::move(backend),
                                                            settings, std::move(ticket));
  pair->start(pair);
}

}  // namespace

void pipeAndClose(PlainStream client, PlainStream backend, PairSettings settings,
                  ConnectionTicket ticket) {
  relay(std::move(client), std::move(backend), settings, std::move(ticket));
}
void pipeAndClose(PlainStream client, TlsStream backend, PairSettings settings,
                  ConnectionTicket ticket) {
  relay(std::move(client), std::move(backend), settings, std::move(ticket));
}
void pipeAndClose(TlsStream client, PlainStream backend, PairSettings settings,
                  ConnectionTicket ticket) {
  relay(std::move(client), std::move(backend), settings, std::move(ticket));
}
void pipeAndClose(TlsStream client, TlsStream backend, PairSettings settings,
                  ConnectionTicket ticket) {
  relay(std::move(client), std::move(backend), settings, std::move(ticket));
}

}  // namespace qm
