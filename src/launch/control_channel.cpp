/*
 * Derives a socket name from the configuration path, so a launch and a later reload of the same
 * file arrive at the same name.
 */
#include "launch/control_channel.hpp"

#include <fcntl.h>

#include "sys/control_socket.hpp"
#include "sys/paths.hpp"
#include "tls/digest.hpp"

namespace qm {
namespace {

constexpr std::string_view kNamePrefix = "quillmere/";

}  // namespace

// The path is hashed as given, so it must already be absolute and cleaned for two callers to
// agree.
std::string controlSocketName(std::string_view absoluteConfigPath) {
  return std::string(kNamePrefix) + hexSha256(absoluteConfigPath);
}

Result<std::string> controlSocketNameFor(const std::string& configPath) {
  auto absolute = absPath(configPath);
  if (!absolute) return std::unexpected(absolute.error());
  return controlSocketName(*absolute);
}

Result<UniqueFd> listenControlChannel(const std::string& configPath) {
  auto name = controlSocketNameFor(configPath);
  if (!name) return std::unexpected(name.error());
  auto bound = bindControl(*name);
  if (!bound) return bound;
  if (Status listening = listenControl(bound->get()); !listening) {
    return std::unexpected(listening.error());
  }
  return bound;
}

std::optional<UniqueFd> adoptInheritedControlChannel() {
  auto name = abstractName(kInheritedControlFd);
  // The prefix test comes before UniqueFd takes ownership, so an unrelated descriptor 3 is neither
  // flagged close-on-exec nor closed by this code.
  if (!name || !name->starts_with(kNamePrefix)) return std::nullopt;
  // Whatever this process starts must not inherit it in turn.
  ::fcntl(kInheritedControlFd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(kInheritedControlFd);
}

}  // namespace qm
