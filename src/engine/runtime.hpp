#pragma once
// The running tunnels: their listeners, by listen address, and the plans the
// workers' accept loops follow. A reload prepares everything first (plans, and
// listeners for the addresses that are new) and changes nothing unless all of
// it worked; it then swaps the kept listeners' plans, starts the new
// listeners' loops and closes the removed ones. A kept listener keeps its
// socket, so no client is refused while it happens; connections in flight
// keep the plan they were accepted under.

#include <asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "console/error.hpp"
#include "console/reporter.hpp"
#include "engine/accept_loop.hpp"
#include "engine/event_sources.hpp"
#include "engine/workers.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

struct ReloadSummary {
  int kept = 0;
  int added = 0;
  int removed = 0;
};

class Runtime {
 public:
  // Connections report to `reporter`.
  Runtime(WorkerPool& workers, Reporter reporter);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Start-up: one task per tunnel, as a start has always run them (a tunnel
  // that cannot listen is a warning; see initTunnel). `started` is called,
  // on a worker, once every tunnel listens or has failed.
  void start(const Config& config, std::function<void()> started);

  // Takes over the listening socket `listener` of the tunnel listening on
  // `key`, and accepts on it on every worker under `plan`. Any thread.
  void install(const std::string& key, asio::ip::tcp::acceptor listener,
               std::shared_ptr<const TunnelPlan> plan);

  // Applies `config` as described above, the plans' warnings going to
  // `buildReporter`. The reason when nothing changed. One at a time, and not
  // on a worker.
  Result<ReloadSummary> reload(const Config& config, const Reporter& buildReporter);

  // The tunnels that listen.
  int listening() const;

  // The consumers of the connections' events; added to before start().
  EventSources& events() { return events_; }

 private:
  struct Slot {
    UniqueFd listener;  // kept so that a stop can shut the socket down
    std::shared_ptr<const TunnelPlan> plan;
    std::vector<std::shared_ptr<WorkerAcceptor>> acceptors;
  };
  struct Prepared;

  Result<Prepared> prepare(const Config& config, const Reporter& buildReporter);
  ReloadSummary commit(Prepared prepared);
  Slot open(UniqueFd listener, asio::ip::tcp protocol, std::shared_ptr<const TunnelPlan> plan);
  void swap(Slot& slot, std::shared_ptr<const TunnelPlan> plan);
  // Waits until every worker closed its descriptor of the listener.
  static void close(Slot& slot);

  WorkerPool& workers_;
  Reporter reporter_;
  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;
  EventSources events_;
};

// The key a tunnel's listener is known by: its address and port as written.
std::string listenKey(const Tunnel& tunnel);

}  // namespace qm
