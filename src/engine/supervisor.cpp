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
#include <memory>
#include <string>

#include "console/messages.hpp"
#include "console/output.hpp"
#include "engine/connection_log.hpp"
#include "engine/control_service.hpp"
#include "engine/coro.hpp"
#include "engine/idle_trim.hpp"
#include "engine/metrics_service.hpp"
#include "engine/resolve_service.hpp"
#include "engine/runtime.hpp"
#include "engine/stop.hpp"
#include "engine/tunnel.hpp"
#include "engine/workers.hpp"
#include "sys/service_notify.hpp"
#include "sys/syslog_output.hpp"

namespace qm {
namespace {

std::string pidLine(bool mono) {
  const std::string pid = std::to_string(::getpid());
  if (mono) return "\nQuillmere PID: " + pid + "\n";
  return "\n\x1b[38;5;27;1mQuillmere PID: \x1b[0m\x1b[38;5;13m" + pid + "\x1b[0m\n";
}

// From here on messages come from the workers: a reader that stops reading
// must not hold them up. With `syslog` set they go to that socket instead of
// standard error, as "quillmere" with this process's id.
void startMessages(const Config& config, bool mono) {
  if (!config.Syslog) {
    startMessageWriter(mono);
    return;
  }
  startMessageWriter(
      mono, std::make_unique<SyslogOutput>(*config.Syslog, "quillmere", mono, STDERR_FILENO));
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

// The metrics endpoint, when one is configured: counting from the first
// plan on, and told of every reload.
std::unique_ptr<MetricsService> makeMetrics(const Config& config, const BuildInfo& build,
                                            size_t workers, Runtime& runtime,
                                            ControlService& service) {
  if (!config.Metrics) return nullptr;
  auto metrics = std::make_unique<MetricsService>(config, workers, build, runtime);
  service.onReload([&m = *metrics](const Config* applied) { m.reloaded(applied); });
  return metrics;
}

// A metrics endpoint that cannot listen ends the start: a daemon that runs
// unobserved would fail its operator's monitoring without a word.
void startMetrics(MetricsService* metrics, const Config& config, const Reporter& reporter) {
  if (metrics == nullptr) return;
  const Status started = metrics->start(*config.Metrics);
  if (started) return;
  CheckError(&started.error(), true, kExitSystem, reporter.mono(), kMetricsStartFailed,
             {joinHostPort(config.Metrics->Addr, config.Metrics->Port)});
}

// Starts the tunnel tasks and the reload service and, once a stop signal
// arrives, stops the tunnels and ends the process.
// The signals are blocked before any worker starts (threads inherit the
// mask) and taken here with sigwait: a signal is never left to a handler on
// a thread that may be asleep, and none arrives half-handled. SIGHUP asks for
// a reload from the file (with --foreground) and never ends the process.
[[noreturn]] void runTunnels(const Config& config, const Reporter& reporter, const BuildInfo& build,
                             ReloadSources reload) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stops, signal);
  sigset_t waited = stops;
  sigaddset(&waited, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  startMessages(config, reporter.mono());
  // The resolver's thread and descriptors are taken now, before connections
  // can use up the descriptors.
  ResolveService::shared();
  // These live as long as the process: the process ends while they run.
  WorkerPool workers(defaultWorkerCount());
  Runtime runtime(workers, reporter);
  startIdleTrim();
  std::unique_ptr<ConnectionLog> log;
  if (config.ConnectionLog.value_or(false)) {
    log = std::make_unique<ConnectionLog>(
        workers.size(), config.Syslog ? postLinesToMessages() : writeLinesTo(STDOUT_FILENO),
        reporter);
    runtime.events().add([&log](const Tunnel& tunnel) { return log->forTunnel(tunnel); });
  }
  ControlService service(runtime, config, std::move(reload.channel), std::move(reload.fromFile),
                         reporter);
  std::unique_ptr<MetricsService> metrics =
      makeMetrics(config, build, workers.size(), runtime, service);
  // Once every listener is bound or has failed, so the note comes after the
  // failures' warnings; when none is bound, the last failure has ended the
  // process already.
  runtime.start(config, [&service, &reporter, &metrics, &config] {
    startMetrics(metrics.get(), config, reporter);
    reporter.success(kStartSuccess);
    service.run();
  });
  int received = 0;
  while (sigwait(&waited, &received) == 0 && received == SIGHUP) service.reloadFromFile();
  (void)notifyService("STOPPING=1");
  stopTunnels(workers, config.stopTimeout(), stops);
  // The lines of the connections the stop ended.
  constexpr std::chrono::seconds kLogPatience{2};
  if (log) log->flush(kLogPatience);
  writeStdout("\n");
  exitNow(0);
}

}  // namespace

void runDaemon(const Config& config, bool showPid, const Reporter& reporter, const BuildInfo& build,
               ReloadSources reload) {
  // A peer that goes away must never end the process, nor may a stray user
  // signal, whose default action would cut every connection.
  for (int signal : {SIGPIPE, SIGUSR1, SIGUSR2}) std::signal(signal, SIG_IGN);
  raiseDescriptorLimit();
  if (showPid) writeStdout(pidLine(reporter.mono()));
  try {
    runTunnels(config, reporter, build, std::move(reload));
  } catch (const std::exception& e) {
    // No event queue or worker thread could be had.
    const Error error{e.what()};
    CheckError(&error, true, kExitSystem, reporter.mono(), kNoTunnelsActivated);
  }
  exitNow(kExitSystem);
}

}  // namespace qm
