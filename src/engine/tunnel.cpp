#include "engine/tunnel.hpp"

#include <memory>

#include "console/messages.hpp"
#include "engine/listener.hpp"
#include "engine/tunnel_plan.hpp"

namespace qm {

std::atomic<int> activeTunnels{0};

namespace {

// A tunnel whose listener did not start: one warning, and the end of the
// process when no tunnel is left. The test is made on the value this
// decrement produced, so exactly one failing tunnel sees zero.
void countOut(const Tunnel& tunnel, const Error& error, const Reporter& reporter) {
  reporter.warnIf(&error, kStartFailed, {tunnel.Name()});
  if (activeTunnels.fetch_sub(1) == 1) {
    OutputError(true, kExitSystem, reporter.mono(), kNoTunnelsActivated);
  }
}

// The tunnel task proper: makes the plan, listens and hands the listener to
// the runtime. Custom settings that checkCustom refuses end the start-up
// (code 2), as any other invalid configuration does.
asio::awaitable<void> runTunnel(const Tunnel& tunnel, Runtime& runtime, const Reporter& reporter) {
  auto plan = makePlan(tunnel, reporter, reporter, runtime.events().forTunnel(tunnel));
  if (!plan && plan.error().invalidSettings) {
    CheckError(&plan.error().error, true, kExitConfigInvalid, reporter.mono(), plan.error().format,
               {tunnel.Name()});
  }
  if (!plan) {
    countOut(tunnel, plan.error().error, reporter);
    co_return;
  }
  Result<asio::ip::tcp::acceptor> acceptor =
      co_await listenOn(joinHostPort(tunnel.Listen.Addr, tunnel.Listen.Port));
  if (!acceptor) {
    countOut(tunnel, acceptor.error(), reporter);
    co_return;
  }
  runtime.install(listenKey(tunnel), std::move(*acceptor),
                  std::make_shared<const TunnelPlan>(std::move(*plan)));
}

}  // namespace

asio::awaitable<void> initTunnel(Tunnel tunnel, Runtime& runtime, Reporter reporter) {
  // Asio reports resource shortages (no thread for a look-up, no memory)
  // by throwing; the tunnel then ends like a listener that did not start.
  try {
    co_await runTunnel(tunnel, runtime, reporter);
  } catch (const std::exception& e) {
    countOut(tunnel, Error{e.what()}, reporter);
  }
}

}  // namespace qm
