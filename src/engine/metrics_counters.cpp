/*
 * Counts what happens to a tunnel's connections without making its workers contend. The accepted
 * and ended events add to the set of the worker they run on, and totals() later walks every set
 * from whatever thread asks. Two orders matter: ended() stores its count of ended connections
 * last, and totals() loads that count first, which keeps the number of open connections from going
 * negative. The other counts are read one by one, so a total taken under load is no exact
 * snapshot.
 */
#include "engine/metrics_counters.hpp"

#include <algorithm>
#include <cctype>

#include "engine/workers.hpp"

namespace qm {
namespace {

// A counter with one writer: a relaxed load and store instead of an atomic
// add, which would lock the bus on every connection.
class Count {
 public:
  // Two threads adding to the same Count could both load the old value and lose one addition.
  void add(uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

  // For the count of ended connections: its store publishes the accept
  // counted before it, so a reader that loads it first never sees more
  // connections ended than accepted.
  void addPublishing(uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  uint64_t getAcquiring() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The extra bucket at index N takes whatever exceeds the last bound. The sum is kept in whole
// nanoseconds because a Count holds integers.
template <size_t N>
struct Histogram {
  std::array<Count, N + 1> buckets;
  Count nanoseconds;

  void observe(std::chrono::nanoseconds elapsed, const std::array<double, N>& bounds) {
    const int64_t ns = std::max<int64_t>(elapsed.count(), 0);
    const double seconds = static_cast<double>(ns) / 1e9;
    // A bucket counts the observations at most its bound.
    const auto at = std::ranges::lower_bound(bounds, seconds) - bounds.begin();
    buckets[static_cast<size_t>(at)].add(1);
    nanoseconds.add(static_cast<uint64_t>(ns));
  }

  void addTo(HistogramSums& sums) const {
    // The first call sizes the empty vector with zeros; later calls leave its counts alone, so the
    // workers accumulate.
    sums.counts.resize(N + 1);
    for (size_t i = 0; i <= N; ++i) sums.counts[i] += buckets[i].get();
    sums.sum += static_cast<double>(nanoseconds.get()) / 1e9;
  }
};

// A value past the end is counted in the last slot instead of writing outside the array.
template <size_t N>
size_t indexOf(auto value) {
  return std::min(static_cast<size_t>(value), N - 1);
}

// Only `text` is folded, so `word` must be given in lower case.
bool containsFolded(std::string_view text, std::string_view word) {
  return std::ranges::search(text, word, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }).begin() != text.end();
}

}  // namespace

struct alignas(64) TunnelCounters::Worker {
  Count accepted;
  Count ended;
  std::array<Count, kEndedByCount * kEndReasonCount> closed;
  std::array<Count, kHandshakeFailureCount> handshakeFailures;
  std::array<Count, kDialFailureCount> dialFailures;
  Count bytesUp;
  Count bytesDown;
  Histogram<kLatencyBounds.size()> handshake;
  Histogram<kLatencyBounds.size()> dial;
  Histogram<kDurationBounds.size()> duration;
};

// The order of the tests decides when several match: "lookup db: timed out" is a Timeout, because
// the time limit is tested before the lookup prefix.
DialFailure classifyDialFailure(std::string_view detail) {
  if (containsFolded(detail, "time limit") || containsFolded(detail, "timed out")) {
    return DialFailure::Timeout;
  }
  if (detail.starts_with("lookup ")) return DialFailure::NameResolution;
  if (containsFolded(detail, "refused")) return DialFailure::Refused;
  if (containsFolded(detail, "unreachable")) return DialFailure::Unreachable;
  for (std::string_view word : {"tls", "ssl", "certificate", "handshake"}) {
    if (containsFolded(detail, word)) return DialFailure::Tls;
  }
  return DialFailure::Other;
}

std::string_view wordOf(DialFailure failure) {
  switch (failure) {
    case DialFailure::Refused:
      return "refused";
    case DialFailure::Timeout:
      return "timeout";
    case DialFailure::Unreachable:
      return "unreachable";
    case DialFailure::NameResolution:
      return "name-resolution";
    case DialFailure::Tls:
      return "tls";
    case DialFailure::Other:
      return "other";
  }
  return "other";
}

TunnelCounters::TunnelCounters(size_t workers) {
  // At least one set must exist: own() subtracts one from the size, and totals() relies on a set
  // to size the histogram counts.
  workers_.resize(std::max<size_t>(workers, 1));
  for (auto& worker : workers_) worker = std::make_unique<Worker>();
}

// Defined here because destroying the unique_ptrs needs the complete Worker type, which the header
// only declares.
TunnelCounters::~TunnelCounters() = default;

TunnelCounters::Worker& TunnelCounters::own() {
  // An index beyond the sets is clamped to the last one.
  return *workers_[std::min(workerIndex(), workers_.size() - 1)];
}

void TunnelCounters::accepted() {
  own().accepted.add(1);
}

void TunnelCounters::ended(const ConnectionRecord& record) {
  Worker& w = own();
  const auto now = ConnectionRecord::Clock::now();
  const size_t by = indexOf<kEndedByCount>(record.endedBy);
  const size_t reason = indexOf<kEndReasonCount>(record.reason);
  // The pair is flattened row by row: by 2 and reason 3 give 2 * 6 + 3 = 15 of 24 slots.
  w.closed[by * kEndReasonCount + reason].add(1);
  if (record.handshakeFailure) {
    w.handshakeFailures[indexOf<kHandshakeFailureCount>(*record.handshakeFailure)].add(1);
  }
  if (record.reason == EndReason::DialFailed) {
    // The index is not clamped here, so a new DialFailure value needs kDialFailureCount raised
    // with it.
    w.dialFailures[static_cast<size_t>(classifyDialFailure(record.detail))].add(1);
  }
  w.bytesUp.add(record.bytesUp);
  w.bytesDown.add(record.bytesDown);
  // The handshake of a TLS listener; a plain one has none to time.
  if (record.opened && record.tls) {
    w.handshake.observe(*record.opened - record.accepted, kLatencyBounds);
  }
  if (record.dialled) {
    // Without an `opened` time the dial is timed from the accept.
    w.dial.observe(*record.dialled - record.opened.value_or(record.accepted), kLatencyBounds);
  }
  w.duration.observe(now - record.accepted, kDurationBounds);
  // Must stay last: the release store also publishes the additions above, so a reader that sees
  // this connection ended sees its other counts too.
  w.ended.addPublishing(1);
}

TunnelTotals TunnelCounters::totals() const {
  TunnelTotals t;
  for (const auto& worker : workers_) {
    const Worker& w = *worker;
    const uint64_t ended = w.ended.getAcquiring();
    const uint64_t accepted = w.accepted.get();
    t.accepted += accepted;
    // Worked out per worker, so a connection must be accepted and ended on the same one. Otherwise
    // the first set would show it open for good while the second is held at 0.
    t.open += accepted - std::min(ended, accepted);
    for (size_t by = 0; by < kEndedByCount; ++by) {
      for (size_t reason = 0; reason < kEndReasonCount; ++reason) {
        t.closed[by][reason] += w.closed[by * kEndReasonCount + reason].get();
      }
    }
    for (size_t i = 0; i < kHandshakeFailureCount; ++i) {
      t.handshakeFailures[i] += w.handshakeFailures[i].get();
    }
    for (size_t i = 0; i < kDialFailureCount; ++i) t.dialFailures[i] += w.dialFailures[i].get();
    t.bytesUp += w.bytesUp.get();
    t.bytesDown += w.bytesDown.get();
    w.handshake.addTo(t.handshake);
    w.dial.addTo(t.dial);
    w.duration.addTo(t.duration);
  }
  return t;
}

}  // namespace qm
