#pragma once
// Finding and reading the configuration file.

#include <expected>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "console/error.hpp"
#include "console/messages.hpp"
#include "console/reporter.hpp"

namespace qm {

// Reads, preprocesses and decodes one configuration file into `out`. The path
// is checked first (following links): a directory is refused with
// "<path> isn't a file". The paths of keys that name no field go to
// `unknownKeys` when it is given (see decodeConfig).
Status ReadConfigFile(Config& out, const std::string& path, Form form = Form::Full,
                      std::vector<std::string>* unknownKeys = nullptr);

// Preprocesses and decodes configuration text read from `path` into `out`;
// the text is wiped, whatever the outcome.
Status DecodeConfigText(Config& out, std::string& text, const std::string& path,
                        Form form = Form::Full, std::vector<std::string>* unknownKeys = nullptr);

// Decodes text read from `path` as tryReadConfig decodes a file: keys that
// name no field are warnings to `reporter`, a failure carries the message a
// start-up ends with (code 3). The text is wiped.
std::expected<Config, Failure> tryDecodeConfig(std::string& text, const std::string& path,
                                               const Reporter& reporter);

// The failure of a start whose configuration file at `path` cannot be read
// or decoded (code 3).
Failure unreadableConfig(const std::string& path, Error error);

// The --config path made absolute, or the failure a start ends with (code 1).
std::expected<std::string, Failure> absoluteConfigPath(const std::string& configOption);

// The home directory of the user running the process: $HOME when set and not
// empty, else the password entry of the real user id (getent), else what
// `sh -c "cd && pwd"` prints.
Result<std::string> HomeDir();

// The directory holding the running program, from the name it was invoked
// by, looked up like a command and made absolute (links are not resolved).
Result<std::string> ExecDir();

// A configuration and the file it was read from.
struct ConfigFile {
  Config config;
  std::string path;  // as `--config` named it, or the candidate that was found
};

// Reads the file named by `configOption` (made absolute first), or else the
// first of ~/quillmere.json, quillmere.json beside the executable and
// /etc/quillmere/config.json that exists. A candidate that cannot be formed,
// and every key that names no field, is a warning to `reporter` (the reading
// goes on). Fails with the message a start-up ends with:
// the option's path cannot be made absolute (code 1), the file cannot be
// read (3), no candidate exists (2).
std::expected<ConfigFile, Failure> tryReadConfig(const std::string& configOption,
                                                 const Reporter& reporter);

}  // namespace qm
