#pragma once
// The hand-over from the launching process to the daemon process.

#include <expected>
#include <string>

#include "config/discovery.hpp"
#include "config/records.hpp"
#include "console/messages.hpp"
#include "console/reporter.hpp"
#include "launch/procattr.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// What the launching process needs to start the daemon process.
struct LaunchPlan {
  std::string user;
  RunAs ids;
  std::string json;  // the full configuration, one-space indented
};

// Fills in the current user when none is configured and resolves the run-as
// ids. Failures are fatal.
RunAs resolveRunAs(Config& config, bool mono);

// resolveRunAs, and the configuration encoded. Failures are fatal.
LaunchPlan prepareLaunch(Config& config, bool mono);

// Opens the control channel of the configuration file at `configPath`, for
// the process that will carry the tunnels. When that fails (another process
// serves the same file) it warns and gives an empty descriptor: the tunnels
// still start, but this process cannot be reloaded.
UniqueFd openControlChannel(const std::string& configPath, bool mono);

// Writes the temporary file and starts "<exe> --daemon --config FILE", with
// `control` (when open) as its descriptor 3. The launching process does not
// wait for it. Failures are fatal and remove the file first. The plan's JSON
// text is wiped once written.
void startDaemonProcess(LaunchPlan& plan, const UniqueFd& control, bool mono, bool showPid);

// The daemon side: requires --config, removes the hand-over file (when it lies
// in the temporary directory) before reading it, and decodes it, wiping its
// text. A failure carries the message the daemon ends with; no hand-over file
// is left behind either way.
std::expected<ConfigFile, Failure> takeOverHandOverFile(const std::string& configOption,
                                                        const Reporter& reporter);

// The absolute, cleaned path of the running executable.
Result<std::string> executablePath();

}  // namespace qm
