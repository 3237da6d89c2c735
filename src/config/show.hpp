#pragma once
// The configuration display command (--showcfg): the configuration file as
// indented JSON, without PEM texts and with pass phrases masked.

#include <string>
#include <string_view>

#include "config/records.hpp"

namespace qm {

// Reads `configPath` again on its own, into the display form, and prints it
// to standard output; coloured unless `mono`. With `passphrase` the pass
// phrases are shown in full, which requires a real user id of 0. Failures are
// fatal messages with exit code 3.
void showConfig(const std::string& configPath, bool passphrase, bool mono);

// One '*' per byte of a pass phrase; a blank one (only white space, or empty)
// is returned unchanged.
std::string maskPassphrase(std::string_view passphrase);

// Turns the certificate and CA lists of both sides of every tunnel that were
// absent (or null) into empty lists, so they print as [] rather than null.
void normaliseLists(Config& config);

// Whether any certificate pair, on either side of any tunnel, has a non-blank
// pass phrase.
bool hasPassphrase(const Config& config);

// Replaces every pass phrase by its mask.
void maskPassphrases(Config& config);

// The "Configuration file:" line that precedes the display.
std::string configHeader(const std::string& configPath, bool mono);

}  // namespace qm
