/*
 * Keeps the set of listening addresses and lets a reload change it while the workers run. Each
 * address has a slot with one listening socket, duplicates of its descriptor for the workers, and
 * the current plan. install adds a slot; reload first lets prepare do what may fail, then commit
 * opens, swaps and closes slots. mutex_ guards the slots, while a running acceptor is changed only
 * by tasks posted to its own worker.
 */
#include "engine/runtime.hpp"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <set>

#include "engine/listener.hpp"
#include "engine/socket_tuning.hpp"
#include "engine/stop.hpp"
#include "engine/tunnel.hpp"
#include "tls/ticket_carry.hpp"

namespace qm {
namespace {

using asio::ip::tcp;

// A session resumed from a ticket skips the client's certificate check, so
// tickets stay valid across a reload only while that check stays the same.
bool sameClientCheck(const TCPListen& before, const TCPListen& after) {
  return before.ClientAuth == after.ClientAuth && before.ClientVerify == after.ClientVerify &&
         before.CADatas == after.CADatas;
}

}  // namespace

struct Runtime::Prepared {
  // In the configuration's order; not shared with any worker yet.
  std::vector<std::pair<std::string, std::shared_ptr<TunnelPlan>>> plans;
  // The listeners of the addresses that are new, already listening.
  std::map<std::string, BoundListener> fresh;
};

// Identifies a slot across reloads: a tunnel with the same key keeps its listening socket,
// whatever else in it has changed.
std::string listenKey(const Tunnel& tunnel) {
  return joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port);
}

Runtime::Runtime(WorkerPool& workers, Reporter reporter)
    : workers_(workers), reporter_(std::move(reporter)) {}

void Runtime::start(const Config& config, std::function<void()> started) {
  activeTunnels = static_cast<int>(config.Tunnels.size());
  auto pending = std::make_shared<std::atomic<size_t>>(config.Tunnels.size());
  auto done = std::make_shared<std::function<void()>>(std::move(started));
  // Without tunnels there is no task to count down, so the callback runs right here.
  if (config.Tunnels.empty()) (*done)();
  for (const Tunnel& tunnel : config.Tunnels) {
    asio::co_spawn(workers_.next(), initTunnel(tunnel, *this, reporter_),
                   [pending, done](const std::exception_ptr&) {
                     // fetch_sub gives the value before the subtraction: three tunnels see 3, 2
                     // and 1, and the one that sees 1 is the last. A tunnel that ended with an
                     // exception counts too.
                     if (pending->fetch_sub(1) == 1) (*done)();
                   });
  }
}

void Runtime::install(const std::string& key, tcp::acceptor listener,
                      std::shared_ptr<const TunnelPlan> plan) {
  std::error_code ec;
  // Asked before the release below, after which the acceptor has no socket to ask.
  const tcp protocol = listener.local_endpoint(ec).protocol();
  Slot slot = open(UniqueFd(listener.release()), protocol, std::move(plan));
  const std::scoped_lock lock(mutex_);
  slots_[key] = std::move(slot);
}

Runtime::Slot Runtime::open(UniqueFd listener, tcp protocol,
                            std::shared_ptr<const TunnelPlan> plan) {
  // Accepted connections inherit the listener's socket options.
  tuneSocket(listener.get(), plan->tunnel->Listen.keepalive());
  Slot slot{std::move(listener), plan, {}};
  // The duplicates share one socket and its queue of connections, so each connection goes to a
  // single worker.
  for (size_t i = 0; i < workers_.size(); ++i) {
    // A worker that cannot have a descriptor leaves its share to the others.
    const int fd = ::fcntl(slot.listener.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) continue;
    auto own = std::make_shared<WorkerAcceptor>(workers_.at(i));
    std::error_code ec;
    own->acceptor.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Set before the loop is spawned; from then on it changes only on the worker, through swap.
    own->plan = plan;
    slot.acceptors.push_back(own);
    asio::co_spawn(workers_.at(i), acceptLoop(own), asio::detached);
  }
  registerListener(slot.listener.get());
  return slot;
}

void Runtime::swap(Slot& slot, std::shared_ptr<const TunnelPlan> plan) {
  // One call is enough, because the workers' duplicates share the socket's options.
  tuneSocket(slot.listener.get(), plan->tunnel->Listen.keepalive());
  for (const auto& own : slot.acceptors) {
    // Until this task runs, the worker still has the old plan. The captured pointers keep the
    // acceptor and the new plan alive until then.
    asio::post(own->acceptor.get_executor(), [own, plan] { own->plan = plan; });
  }
  slot.plan = std::move(plan);
}

// Blocks until the workers have closed their duplicates. Called on a worker's own thread, it would
// hold up the very task it waits for until the limit passes.
void Runtime::close(Slot& slot) {
  unregisterListener(slot.listener.get());
  std::vector<std::future<void>> closed;
  for (const auto& own : slot.acceptors) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    asio::post(own->acceptor.get_executor(), [own, done] {
      own->closed = true;
      std::error_code ec;
      own->acceptor.close(ec);
      done->set_value();
    });
  }
  // The socket stops listening only when its last descriptor is closed, so this one has to go as
  // well as the duplicates.
  slot.listener.reset();
  // The reload is answered once the address refuses. A worker that no
  // longer runs drops the task, which breaks its promise and ends the wait.
  constexpr std::chrono::seconds kCloseWait{5};
  // wait_for returns on a broken promise without throwing, as get would. The limit applies to each
  // worker in turn, and a wait that runs out is passed over.
  for (std::future<void>& one : closed) one.wait_for(kCloseWait);
}

// Changes no running slot, so a failure leaves the present tunnels as they were. The caller holds
// mutex_, since slots_ is read here.
Result<Runtime::Prepared> Runtime::prepare(const Config& config, const Reporter& buildReporter) {
  Prepared prepared;
  std::set<std::string> keys;
  for (const Tunnel& tunnel : config.Tunnels) {
    const std::string key = listenKey(tunnel);
    if (!keys.insert(key).second) return fail("more than one tunnel listens on " + key);
    auto plan = makePlan(tunnel, buildReporter, reporter_, events_.forTunnel(tunnel));
    if (!plan) return fail(planErrorText(plan.error(), tunnel));
    prepared.plans.emplace_back(key, std::make_shared<TunnelPlan>(std::move(*plan)));
  }
  // Binding starts only once the plans are built, so a mistake in the last tunnel opens no socket.
  // A key already in slots_ is skipped, as its listener will be kept.
  for (const auto& [key, plan] : prepared.plans) {
    if (slots_.contains(key)) continue;
    auto bound = listenHere(key);
    if (!bound) {
      return fail(planErrorText({kStartFailed, false, bound.error()}, *plan->tunnel));
    }
    prepared.fresh.emplace(key, std::move(*bound));
  }
  return prepared;
}

// Kept slots move from slots_ to next, so what remains in slots_ is no longer configured. With A
// and B running and B and C configured, C is opened, B swapped and A closed: one each of added,
// kept and removed.
ReloadSummary Runtime::commit(Prepared prepared) {
  ReloadSummary summary;
  std::map<std::string, Slot> next;
  for (auto& [key, plan] : prepared.plans) {
    auto kept = slots_.find(key);
    if (kept == slots_.end()) {
      BoundListener& bound = prepared.fresh.at(key);
      next[key] = open(std::move(bound.fd), bound.protocol, std::move(plan));
      ++summary.added;
      continue;
    }
    // Refers to the plan the slot still holds, so what carries over must be taken before swap,
    // which may release it. After a changed connection limit the new plan keeps its own gate.
    const TunnelPlan& old = *kept->second.plan;
    // Connections accepted before and after count against one limit, and
    // session tickets issued before still resume.
    if (old.limits.maxConnections == plan->limits.maxConnections) plan->gate = old.gate;
    if (old.tls && plan->tls && sameClientCheck(old.tunnel->Listen, plan->tunnel->Listen)) {
      carryTicketKeys(old.tls->ctx.get(), plan->tls->ctx.get());
    }
    swap(kept->second, std::move(plan));
    next[key] = std::move(kept->second);
    slots_.erase(kept);
    ++summary.kept;
  }
  for (auto& [key, slot] : slots_) {
    close(slot);
    ++summary.removed;
  }
  slots_ = std::move(next);
  return summary;
}

Result<ReloadSummary> Runtime::reload(const Config& config, const Reporter& buildReporter) {
  // Held over both steps, so that the slots prepare looked at are still the ones commit changes.
  const std::scoped_lock lock(mutex_);
  auto prepared = prepare(config, buildReporter);
  if (!prepared) return std::unexpected(prepared.error());
  return commit(std::move(*prepared));
}

// Counts addresses, not the workers' duplicates, and waits while a reload is under way.
int Runtime::listening() const {
  const std::scoped_lock lock(mutex_);
  return static_cast<int>(slots_.size());
}

}  // namespace qm
