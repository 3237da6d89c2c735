#pragma once

#include "cli/options.hpp"

namespace qm {

// Runs exactly one command and ends the process.
[[noreturn]] void dispatch(const Options& options);

}  // namespace qm
