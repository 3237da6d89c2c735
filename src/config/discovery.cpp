#include "config/discovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "config/json_read.hpp"
#include "config/preprocess.hpp"
#include "console/messages.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/program.hpp"
#include "sys/run.hpp"
#include "sys/trim.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

constexpr std::string_view kCandidateName = "quillmere.json";

// The home field of a password entry ("name:pw:uid:gid:gecos:home:shell"),
// when the entry has at least six fields.
std::optional<std::string> homeField(const std::string& entry) {
  size_t start = 0;
  for (int field = 1; field < 6; ++field) {
    start = entry.find(':', start);
    if (start == std::string::npos) return std::nullopt;
    ++start;
  }
  // The seventh field takes the rest, so only the next colon ends the home.
  return entry.substr(start, entry.find(':', start) - start);
}

// The system path, /etc/quillmere/config.json.
std::string systemPath() {
  return "/" + joinPath(joinPath("etc", "quillmere"), "config.json");
}

// Only a candidate that does not exist (the file or a directory on its way)
// is passed over; anything else about it is reported.
bool candidateMissing(const std::string& path) {
  auto st = statPath(path);
  return !st && st.error().sysErrno == ENOENT;
}

// The failure a start-up ends with when reading or decoding failed; otherwise
// a misspelt key is only warned about, since the rest of the file is good.
std::optional<Failure> reportRead(const Status& read, const std::vector<std::string>& unknownKeys,
                                  const std::string& path, const Reporter& reporter) {
  if (!read) return unreadableConfig(path, read.error());
  for (const std::string& key : unknownKeys) {
    reporter.warn("Ignoring unknown configuration key %s.", {key});
  }
  return std::nullopt;
}

std::optional<Failure> readInto(Config& config, const std::string& path, const Reporter& reporter) {
  std::vector<std::string> unknownKeys;
  return reportRead(ReadConfigFile(config, path, Form::Full, &unknownKeys), unknownKeys, path,
                    reporter);
}

}  // namespace

Failure unreadableConfig(const std::string& path, Error error) {
  return Failure{
      kExitConfigUnreadable, "Failed to read configuration file: %s.", {path}, std::move(error)};
}

std::expected<std::string, Failure> absoluteConfigPath(const std::string& configOption) {
  auto absolute = absPath(configOption);
  if (!absolute) {
    return std::unexpected(Failure{kExitCommandLine,
                                   "Cannot get the absolute path to configuration file: %s.",
                                   {configOption},
                                   absolute.error()});
  }
  return std::move(*absolute);
}

Status ReadConfigFile(Config& out, const std::string& path, Form form,
                      std::vector<std::string>* unknownKeys) {
  auto text = readFileNotDirectory(path);
  if (!text) return std::unexpected(text.error());
  return DecodeConfigText(out, *text, path, form, unknownKeys);
}

Status DecodeConfigText(Config& out, std::string& text, const std::string& path, Form form,
                        std::vector<std::string>* unknownKeys) {
  // The texts may hold pass phrases and keys (the daemon's hand-over file
  // does): once decoded they are wiped.
  auto json = PreprocessJson(text, path);
  wipe(text);
  if (!json) return std::unexpected(json.error());
  Status decoded = decodeConfig(*json, out, form, unknownKeys);
  wipe(*json);
  return decoded;
}

std::expected<Config, Failure> tryDecodeConfig(std::string& text, const std::string& path,
                                               const Reporter& reporter) {
  Config config;
  std::vector<std::string> unknownKeys;
  Status decoded = DecodeConfigText(config, text, path, Form::Full, &unknownKeys);
  if (auto failure = reportRead(decoded, unknownKeys, path, reporter)) {
    return std::unexpected(std::move(*failure));
  }
  return config;
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  auto entry = runCapture("getent", {"passwd", std::to_string(::getuid())});
  if (entry) {
    const std::string trimmed(trimAsciiSpace(*entry));
    if (!trimmed.empty()) {
      if (auto home = homeField(trimmed)) return *home;
    }
  } else if (entry.error().sysErrno != ENOENT) {
    return std::unexpected(entry.error());
  }

  auto pwd = runCapture("sh", {"-c", "cd && pwd"});
  if (!pwd) return std::unexpected(pwd.error());
  std::string home(trimAsciiSpace(*pwd));
  if (home.empty()) return fail("Blank output when reading home directory.");
  return home;
}

Result<std::string> ExecDir() {
  const std::optional<std::string>& name = programName();
  if (!name)
    return fail("the program was started with an empty argument list, its name is unknown");
  auto found = lookPath(*name);
  if (!found) return std::unexpected(found.error());
  auto absolute = absPath(*found);
  if (!absolute) return std::unexpected(absolute.error());
  return dirName(*absolute);
}

std::expected<ConfigFile, Failure> tryReadConfig(const std::string& configOption,
                                                 const Reporter& reporter) {
  ConfigFile file;
  if (!configOption.empty()) {
    file.path = configOption;
    auto absolute = absoluteConfigPath(configOption);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    if (auto failure = readInto(file.config, *absolute, reporter)) {
      return std::unexpected(std::move(*failure));
    }
    return file;
  }

  // Each candidate is formed only when the ones before it do not exist, so a
  // warning about forming it appears only when it matters.
  const auto homeCandidate = [&reporter]() -> std::optional<std::string> {
    auto home = HomeDir();
    if (reporter.warnIf(home, "Failed to fetch home path.")) return std::nullopt;
    return joinPath(*home, kCandidateName);
  };
  const auto execCandidate = [&reporter]() -> std::optional<std::string> {
    auto dir = ExecDir();
    if (reporter.warnIf(dir, "Failed to fetch executable path.")) return std::nullopt;
    return joinPath(*dir, kCandidateName);
  };
  const auto systemCandidate = []() -> std::optional<std::string> { return systemPath(); };

  for (const auto& form : {std::function(homeCandidate), std::function(execCandidate),
                           std::function(systemCandidate)}) {
    const std::optional<std::string> candidate = form();
    if (!candidate || candidateMissing(*candidate)) continue;
    if (auto failure = readInto(file.config, *candidate, reporter)) {
      return std::unexpected(std::move(*failure));
    }
    file.path = *candidate;
    return file;
  }
  return std::unexpected(Failure{kExitConfigInvalid, "Cannot find configuration file.", {}, {}});
}

}  // namespace qm
