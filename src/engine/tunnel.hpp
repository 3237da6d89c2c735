#pragma once
// The body of a tunnel task: its listener and accept loop.

#include <asio/awaitable.hpp>
#include <atomic>
#include <string_view>

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/workers.hpp"

namespace qm {

// The number of tunnels whose listener has not failed, and the number whose
// listener has neither been bound nor failed yet. The supervisor sets both
// before any tunnel task starts; tunnel tasks only decrement them.
extern std::atomic<int> activeTunnels;
extern std::atomic<int> unsettledTunnels;

// The fatal message (code 4) when no tunnel is left to run.
inline constexpr std::string_view kNoTunnelsActivated = "No tunnels were activated.";

// The success note, once the tunnels are up.
inline constexpr std::string_view kStartSuccess = "Start successfully.";

// Starts the listener of `tunnel` (the task's own copy) and accepts
// connections on every one of `workers` for the rest of the process's life,
// serving each in its own connection task on the worker that accepted it.
// Warnings go to `reporter`. Custom TLS settings that checkCustom refuses
// end the process (code 2). Once its listener is bound or has failed, the
// tunnel counts itself out of unsettledTunnels; the last one to do so prints
// kStartSuccess when any tunnel listens. Returns only when the listener could
// not start, after counting the tunnel out of activeTunnels; when it was the
// last one counted, the process ends ("No tunnels were activated.").
asio::awaitable<void> initTunnel(Tunnel tunnel, WorkerPool& workers, Reporter reporter);

}  // namespace qm
