#pragma once
// The `--check` command: everything a start does short of listening.

#include "config/discovery.hpp"
#include "console/reporter.hpp"

namespace qm {

// Loads the certificate material (with prompts), resolves the run-as user,
// makes every tunnel's plan (TLS contexts and custom settings of both sides)
// and warns of certificates that have expired or expire within 14 days.
// Returns when the configuration would start; otherwise ends with the code a
// start would end with.
void checkConfiguration(ConfigFile& file, bool mono, const Reporter& reporter);

}  // namespace qm
