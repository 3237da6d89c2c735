#pragma once
// Starting the daemon process.

#include <cstdint>
#include <string>
#include <vector>

#include "console/error.hpp"

namespace qm {

// Starts `path` with `argv` under uid:gid, inheriting the environment, the
// working directory and only the standard streams 0-2, and `passFd` as
// descriptor 3 when it is not negative. It reports an error
// when the program could not be started, including a failure to take the
// group or user id. It does not wait for the program.
Status spawnAs(const std::string& path, const std::vector<std::string>& argv,
               const std::string& user, uint32_t uid, uint32_t gid, int passFd = -1);

}  // namespace qm
