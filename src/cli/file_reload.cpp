#include "cli/file_reload.hpp"

#include "config/discovery.hpp"
#include "config/load.hpp"
#include "config/validate.hpp"
#include "launch/procattr.hpp"
#include "sys/paths.hpp"

namespace qm {
namespace {

PasswordAnswer noTerminal(const std::string&) {
  return PasswordAnswer{{}, Error{"no terminal to ask on"}};
}

// The message of a failure as one line, the reason a reload gives.
Error failureText(const Failure& failure) {
  std::string text = formatText(failure.format, failure.args);
  if (failure.error) text += " " + failure.error->text;
  return Error{text};
}

}  // namespace

FileReload fileReload(std::string path, const Reporter& reporter) {
  return [path = std::move(path), reporter](const std::set<std::string>& held) -> Result<Config> {
    auto file = tryReadConfig(path, reporter);
    if (!file) return std::unexpected(failureText(file.error()));
    if (Status valid = validateConfig(file->config); !valid) {
      return fail("Invalid setting in configuration file: " + path + ". " + valid.error().text);
    }
    auto loaded = loadConfigFiles(file->config, dirName(file->path), noTerminal, reporter, held);
    if (!loaded) return std::unexpected(failureText(loaded.error()));
    // As at the start, no user means the one this process runs as.
    if (file->config.User.empty()) {
      auto user = currentUserName();
      if (!user) return std::unexpected(user.error());
      file->config.User = *user;
    }
    return std::move(file->config);
  };
}

}  // namespace qm
