#pragma once
// The private temporary file that carries the configuration to the daemon
// process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

// TMPDIR when set and not empty, otherwise /tmp.
std::string tempDirectory();

struct TempFile {
  std::string path;  // set whenever the file was created, also with an error
  std::optional<Error> error;
};

// Creates "<tmpdir>/<prefix><random u32>" exclusively with `mode` from the
// first moment, writes `data`, and gives it to uid:gid.
TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                          std::string_view prefix);

// Removes `path` only when it lies inside the temporary directory; any other
// path is left alone without an error.
Status removeIfTemporary(const std::string& path);

}  // namespace qm
