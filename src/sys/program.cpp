/*
 * Keeps the name in a function-local static, which is built on first use, whichever function is
 * called first.
 */
#include "sys/program.hpp"

namespace qm {
namespace {
std::optional<std::string>& storedName() {
  static std::optional<std::string> name;
  return name;
}
}  // namespace

void setProgramName(std::optional<std::string> argv0) {
  storedName() = std::move(argv0);
}
const std::optional<std::string>& programName() {
  return storedName();
}

}  // namespace qm
