#pragma once
// The run-as identity of the daemon process.

#include <cstdint>
#include <string>
#include <string_view>

#include "console/error.hpp"

namespace qm {

inline constexpr std::string_view procattrRevision = "$Rev: 5347 $";

struct RunAs {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The user's id, and the group's id (the user's primary group when `group` is
// empty).
Result<RunAs> GetUserIds(const std::string& user, const std::string& group);

// The login name of the user running the process (by real user id).
Result<std::string> currentUserName();

}  // namespace qm
