#pragma once
// Checks of the configuration's settings that take a range of numbers or a
// few words, done once after reading, before anything starts.

#include "config/records.hpp"
#include "console/error.hpp"

namespace qm {

// The first setting out of its range, as "invalid value at <path>: found the
// number <n>, expected an integer from <min> to <max>"; the path names the
// key as tunnels[i].listen.keepalive. A word setting out of its words gives
// "invalid value at <path>: found the string "<text>", expected <words>"; a
// syslog socket that is no absolute path names what it expects the same way.
// Unset keys are not checked.
Status validateConfig(const Config& config);

}  // namespace qm
