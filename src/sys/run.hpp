#pragma once
// Runs an external program with an argument vector (never through a shell
// command line) and captures its standard output.

#include <string>
#include <vector>

#include "console/error.hpp"

namespace qm {

// Looks `program` up with lookPath (its "not found" error passes through with
// sysErrno ENOENT), runs it with argv[0] = program and the given arguments,
// standard input and error on /dev/null and no other inherited descriptor, and
// returns what it wrote to standard output. A non-zero exit gives the error
// "exit status N".
Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm
