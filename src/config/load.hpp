#pragma once
// Loading of the certificate material that the configuration names: the
// certificate, key and CA files are read into the configuration itself, every
// key pair is tested (asking for the pass phrases of encrypted keys), and the
// keyword fields are normalised. Runs in the launching process, before the
// configuration is handed to the tunnels.

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <string>

#include "config/records.hpp"
#include "console/messages.hpp"
#include "console/reporter.hpp"
#include "tls/password.hpp"

namespace qm {

// Asks for one pass phrase; the prompt text is complete ("Enter k pass phrase: ").
using PassphrasePrompt = std::function<PasswordAnswer(const std::string& prompt)>;

// Asks on the terminal: GetPassword, with the prompt on standard error.
PasswordAnswer askOnStandardError(const std::string& prompt);

// First fails at a keyword field (client-auth, client-verify, server-verify)
// that holds an unknown word. Then works through the tunnels in order, each
// problem a warning to `reporter`, and fails at the end of the first tunnel
// that had one ("Failed read certiticate or private key files."). A failure
// carries the message and exit status (2) a start-up ends with. Relative file
// names are taken from `configDir`; the pass phrases of encrypted keys are
// asked for with `ask`, except those of keys whose digest (keyDigest) is in
// `held`: the running process that a reload goes to holds their pass phrases.
std::expected<void, Failure> loadConfigFiles(Config& cfg, const std::string& configDir,
                                             const PassphrasePrompt& ask, const Reporter& reporter,
                                             const std::set<std::string>& held = {});

// Loads tunnel number `index` as loadConfigFiles does, reporting its problems
// as warnings. Returns true when there was none.
bool loadTunnelFiles(Tunnel& tunnel, size_t index, const std::string& configDir,
                     const PassphrasePrompt& ask, const Reporter& reporter,
                     const std::set<std::string>& held = {});

}  // namespace qm
