#pragma once
// The name the program was invoked by (its first argument), recorded once at
// start-up for the executable look-ups.

#include <optional>
#include <string>

namespace qm {

void setProgramName(std::optional<std::string> argv0);
// Empty when the process was started with an empty argument list.
const std::optional<std::string>& programName();

}  // namespace qm
