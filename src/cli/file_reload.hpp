#pragma once
// The reload of a process started with --foreground, when SIGHUP arrives:
// its configuration file read and loaded again, with no terminal to ask on.

#include <string>

#include "console/reporter.hpp"
#include "engine/control_service.hpp"

namespace qm {

// Reads, checks and loads the file at `path` as a start does, the problems
// going to `reporter`. Nothing is asked for: a pass phrase comes from the
// file, or from the running process for a key whose text it holds.
FileReload fileReload(std::string path, const Reporter& reporter);

}  // namespace qm
