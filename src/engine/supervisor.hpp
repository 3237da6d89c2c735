#pragma once
// The tunnel supervisor: the last step of start-up in the process that
// carries the tunnels.

#include "config/records.hpp"
#include "console/reporter.hpp"

namespace qm {

// Prints the PID line when `showPid` is set, arms the stop signals
// (interrupt, termination, quit), starts one tunnel task per tunnel of
// `config` and waits. "Start successfully." is reported once every tunnel's
// listener is bound or has failed, and only when one is bound (at once when
// there is no tunnel). A stop signal ends the process with a newline on
// standard output and status 0; a fatal message of a tunnel task ends it
// earlier.
[[noreturn]] void runDaemon(const Config& config, bool showPid, const Reporter& reporter);

}  // namespace qm
