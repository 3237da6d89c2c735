#pragma once
// The version banner and the build number, which is the highest revision
// among the source modules' revision markers.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view programVersion = "1.1";

// Folds one "$Rev: N $" marker into the build number; a marker that cannot be
// read counts as 0, so it never lowers the number.
void GetBuild(std::string_view marker);
int32_t buildNumber();

std::string versionBanner(bool mono);
void showVersion(bool mono);

}  // namespace qm
