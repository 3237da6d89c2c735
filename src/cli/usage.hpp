#pragma once
// The usage screen printed for --help.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view usageRevision = "$Rev: 5389 $";

// The whole screen, always coloured. `execDir` is the directory of the running
// executable when it is known; it is inserted as plain text.
std::string usageScreen(const std::optional<std::string>& execDir);

// Writes the usage screen to standard output.
void showUsage();

}  // namespace qm
