#pragma once
// The body of a tunnel task: its listener and accept loop.

#include <asio/awaitable.hpp>
#include <atomic>
#include <string_view>

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/runtime.hpp"

namespace qm {

// The number of tunnels whose listener has not failed. The runtime sets it
// before any tunnel task starts; tunnel tasks only decrement it.
extern std::atomic<int> activeTunnels;

// The fatal message (code 4) when no tunnel is left to run.
inline constexpr std::string_view kNoTunnelsActivated = "No tunnels were activated.";

// The success note, once the tunnels are up.
inline constexpr std::string_view kStartSuccess = "Start successfully.";

// Makes the plan of `tunnel` (the task's own copy), starts its listener and
// hands it to `runtime`, which accepts on it on every worker. Warnings go to
// `reporter`. Custom TLS settings that checkCustom refuses end the process
// (code 2). A listener that could not start counts the tunnel out of
// activeTunnels; when it was the last one counted, the process ends ("No
// tunnels were activated.").
asio::awaitable<void> initTunnel(Tunnel tunnel, Runtime& runtime, Reporter reporter);

}  // namespace qm
