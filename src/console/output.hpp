#pragma once
// Whole writes to the standard streams. Each call is one write, serialised
// with every other call, so texts of concurrent tasks never interleave.
// Write errors are ignored.

#include <string_view>

namespace qm {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Ends the process at once with the given status: nothing else runs after it.
[[noreturn]] void exitNow(int status);

}  // namespace qm
