#pragma once
// The program's version and build number, as the version banner shows them;
// given to the engine by the command line, which owns them.

#include <cstdint>
#include <string>

namespace qm {

struct BuildInfo {
  std::string version;
  int32_t build = 0;
};

}  // namespace qm
