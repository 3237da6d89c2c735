#pragma once
// Range checks of the configuration's numeric settings, done once after
// reading, before anything starts.

#include "config/records.hpp"
#include "console/error.hpp"

namespace qm {

// The first setting out of its range, as "invalid value at <path>: found the
// number <n>, expected an integer from <min> to <max>"; the path names the
// key as tunnels[i].listen.keepalive. Unset keys are not checked.
Status validateConfig(const Config& config);

}  // namespace qm
