#pragma once
// The HTTP listener of the metrics endpoint, on a thread of its own so that
// no scrape ever waits on, or holds up, a worker. Each client gets one
// request and one answer, within a fixed time and a fixed request size; at
// most kMaxClients are served at once, and a new client takes the place of
// the oldest, so slow clients and floods can neither hold the listener nor
// make it grow.

#include <chrono>
#include <cstddef>
#include <thread>

#include "engine/http_exchange.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

inline constexpr size_t kMaxClients = 16;
// From accept to the answer's last byte and the client's end.
inline constexpr std::chrono::seconds kClientTime{10};

class MetricsServer {
 public:
  // Serves `routes` on `listener`, a listening TCP socket, until destroyed.
  MetricsServer(UniqueFd listener, HttpRoutes routes);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  void serve();

  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd written to end the thread
  HttpRoutes routes_;
  std::thread thread_;
};

}  // namespace qm
