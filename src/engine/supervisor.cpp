#include "engine/supervisor.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>

#include "console/messages.hpp"
#include "console/output.hpp"
#include "engine/coro.hpp"
#include "engine/resolve_service.hpp"
#include "engine/stop.hpp"
#include "engine/tunnel.hpp"
#include "engine/workers.hpp"

namespace qm {
namespace {

std::string pidLine(bool mono) {
  const std::string pid = std::to_string(::getpid());
  if (mono) return "\nQuillmere PID: " + pid + "\n";
  return "\n\x1b[38;5;27;1mQuillmere PID: \x1b[0m\x1b[38;5;13m" + pid + "\x1b[0m\n";
}

// Every connection costs descriptors (two sockets, and pipes while data
// flows): take all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The stop: no new connections, then up to `grace` for the open ones to
// finish (a further stop signal ends the wait), then whatever is still open
// is cut with a reset. The wait looks at the count a few times a second; it
// happens once per process.
void stopTunnels(WorkerPool& workers, std::chrono::seconds grace, const sigset_t& stops) {
  stopAccepting();
  const Clock::time_point deadline = Clock::now() + grace;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (openConnections() == 0 || now >= deadline) break;
    const auto nap = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
    const timespec wait{ns / 1'000'000'000, ns % 1'000'000'000};
    if (sigtimedwait(&stops, nullptr, &wait) > 0) break;
  }
  constexpr std::chrono::seconds kCutPatience{2};
  cutOpenPairs(workers, kCutPatience);
}

// Starts the tunnel tasks and, once a stop signal arrives, stops them and
// ends the process.
// The stop signals are blocked before any worker starts (threads inherit the
// mask) and taken here with sigwait: a signal is never left to a handler on
// a thread that may be asleep, and none arrives half-handled.
[[noreturn]] void runTunnels(const Config& config, const Reporter& reporter) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // From here on messages come from the workers: a reader that stops
  // reading must not hold them up.
  startMessageWriter(reporter.mono());
  // The resolver's thread and descriptors are taken now, before connections
  // can use up the descriptors.
  ResolveService::shared();
  activeTunnels = static_cast<int>(config.Tunnels.size());
  unsettledTunnels = activeTunnels.load();
  // Lives as long as the process: the process ends while it runs.
  WorkerPool workers(defaultWorkerCount());
  for (const Tunnel& tunnel : config.Tunnels) {
    asio::co_spawn(workers.next(), initTunnel(tunnel, workers, reporter), asio::detached);
  }
  // Otherwise the last tunnel to bind its listener, or to fail, reports it.
  if (config.Tunnels.empty()) reporter.success(kStartSuccess);
  int received = 0;
  sigwait(&stops, &received);  // fails only for an invalid set
  stopTunnels(workers, config.stopTimeout(), stops);
  writeStdout("\n");
  exitNow(0);
}

}  // namespace

void runDaemon(const Config& config, bool showPid, const Reporter& reporter) {
  // A peer that goes away must never end the process, nor may a stray user
  // signal, whose default action would cut every connection.
  for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2}) std::signal(signal, SIG_IGN);
  raiseDescriptorLimit();
  if (showPid) writeStdout(pidLine(reporter.mono()));
  try {
    runTunnels(config, reporter);
  } catch (const std::exception& e) {
    // No event queue or worker thread could be had.
    const Error error{e.what()};
    CheckError(&error, true, kExitSystem, reporter.mono(), kNoTunnelsActivated);
  }
  exitNow(kExitSystem);
}

}  // namespace qm
