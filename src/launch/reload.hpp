#pragma once
// The `--reload` command: the configuration, read and loaded as a launch
// does, handed to the running process that serves the same file.

#include "config/discovery.hpp"
#include "console/reporter.hpp"

namespace qm {

// Resolves the run-as user as a launch does, reaches the process that serves
// `file.path` and checks who it is, loads the certificate material (asking
// only for the pass phrases of encrypted keys the running process does not
// already hold), sends the configuration and prints the verdict. Returns when
// it was applied; every other outcome is fatal: refused (code 2, the reason
// shown), no such process or a broken hand-over (code 4).
void reloadRunningProcess(ConfigFile& file, bool mono, const Reporter& reporter);

}  // namespace qm
