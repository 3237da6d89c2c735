#pragma once
// The tunnel supervisor: the last step of start-up in the process that
// carries the tunnels.

#include "config/records.hpp"
#include "console/reporter.hpp"
#include "engine/build_info.hpp"
#include "engine/control_service.hpp"
#include "sys/unique_fd.hpp"

namespace qm {

// What the running process can be reloaded from: the control channel (the
// socket its starter opened for its configuration file) and, with
// --foreground, the file itself. Either may be empty.
struct ReloadSources {
  UniqueFd channel;
  FileReload fromFile;
};

// Prints the PID line when `showPid` is set, arms the stop signals
// (interrupt, termination, quit), starts one tunnel task per tunnel of
// `config` and waits. "Start successfully." is reported once every tunnel's
// listener is bound or has failed, and only when one is bound (at once when
// there is no tunnel); from then on reloads are served from `reload`. A stop
// signal ends the process with a newline on standard output and status 0; a
// fatal message of a tunnel task ends it earlier. SIGHUP never ends it.
// With a metrics endpoint configured, it is bound once the tunnels listen,
// before "Start successfully."; an address that cannot be bound ends the
// start with status 4. `build` is what its build information shows.
[[noreturn]] void runDaemon(const Config& config, bool showPid, const Reporter& reporter,
                            const BuildInfo& build, ReloadSources reload = {});

}  // namespace qm
