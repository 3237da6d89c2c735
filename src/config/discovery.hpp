#pragma once
// Finding and reading the configuration file.

#include <string>
#include <vector>

#include "config/records.hpp"
#include "console/error.hpp"

namespace qm {

// Reads, preprocesses and decodes one configuration file into `out`. The path
// is checked first (following links): a directory is refused with
// "<path> isn't a file". The paths of keys that name no field go to
// `unknownKeys` when it is given (see decodeConfig).
Status ReadConfigFile(Config& out, const std::string& path, Form form = Form::Full,
                      std::vector<std::string>* unknownKeys = nullptr);

// The home directory of the user running the process: $HOME when set and not
// empty, else the password entry of the real user id (getent), else what
// `sh -c "cd && pwd"` prints.
Result<std::string> HomeDir();

// The directory holding the running program, from the name it was invoked
// by, looked up like a command and made absolute (links are not resolved).
Result<std::string> ExecDir();

// Fills `globalConfig` from the file named by `configOption`, or else from
// the first of ~/quillmere.json, quillmere.json beside the executable and
// /etc/quillmere/config.json that exists, and sets `configPath` to the path
// used. Every failure ends the process with a fatal message; every key that
// names no field is reported by a warning, and the reading goes on.
void readConfig(const std::string& configOption, bool mono, Config& globalConfig,
                std::string& configPath);

}  // namespace qm
