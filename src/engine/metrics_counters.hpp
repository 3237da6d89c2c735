#pragma once
// A tunnel's connection counters, fed by its connections' events. Each worker
// has a set of its own on cache lines of its own, written only by that
// worker's connections with plain loads and stores (no locked instruction);
// a scrape reads every set and sums them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/connection_record.hpp"

namespace qm {

// Histogram bounds, in seconds: handshake and dial times, and connection
// durations.
inline constexpr std::array<double, 13> kLatencyBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr std::array<double, 10> kDurationBounds{0.01, 0.1,  1,    10,    60,
                                                        300,  1800, 3600, 14400, 86400};

// Why a backend could not be dialled, as told by the dial's error text.
enum class DialFailure : uint8_t { Refused, Timeout, Unreachable, NameResolution, Tls, Other };

inline constexpr size_t kEndedByCount = 4;
inline constexpr size_t kEndReasonCount = 6;
inline constexpr size_t kHandshakeFailureCount = 7;
inline constexpr size_t kDialFailureCount = 6;

DialFailure classifyDialFailure(std::string_view detail);

// The label word of a dial failure class, in the words of wordOf(EndReason).
std::string_view wordOf(DialFailure failure);

struct HistogramSums {
  std::vector<uint64_t> counts;  // per bucket alone; the last one is +Inf
  double sum = 0;                // seconds
};

// Every worker's counters added up.
struct TunnelTotals {
  uint64_t accepted = 0;
  uint64_t open = 0;
  std::array<std::array<uint64_t, kEndReasonCount>, kEndedByCount> closed{};
  std::array<uint64_t, kHandshakeFailureCount> handshakeFailures{};
  std::array<uint64_t, kDialFailureCount> dialFailures{};
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  HistogramSums handshake;
  HistogramSums dial;
  HistogramSums duration;
};

class TunnelCounters final : public ConnectionEvents {
 public:
  // One set per worker; `workers` at least one.
  explicit TunnelCounters(size_t workers);
  ~TunnelCounters() override;
  TunnelCounters(const TunnelCounters&) = delete;
  TunnelCounters& operator=(const TunnelCounters&) = delete;

  // On the connection's worker.
  void accepted() override;
  void ended(const ConnectionRecord& record) override;

  // Any thread.
  TunnelTotals totals() const;

 private:
  struct Worker;
  Worker& own();

  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qm
