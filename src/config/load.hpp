#pragma once
// Loading of the certificate material that the configuration names: the
// certificate, key and CA files are read into the configuration itself, every
// key pair is tested (asking for the pass phrases of encrypted keys), and the
// keyword fields are normalised. Runs once, in the launching process, before
// the configuration is handed to the tunnels.

#include <cstddef>
#include <functional>
#include <string>

#include "config/records.hpp"
#include "tls/password.hpp"

namespace qm {

// First ends the process with exit status 2 at a keyword field (client-auth,
// client-verify, server-verify) that holds an unknown word. Then works through
// the tunnels in order. Each problem is a warning; at the end of
// the first tunnel that had one, the fatal "Failed read certiticate or private
// key files." ends the process with exit status 2. File names are resolved
// against the directory of `configPath`. Pass phrases are asked for with
// GetPassword on standard error.
void loadFiles(Config& cfg, const std::string& configPath, bool mono);

// Asks for one pass phrase; the prompt text is complete ("Enter k pass phrase: ").
using PassphrasePrompt = std::function<PasswordAnswer(const std::string& prompt)>;

// Loads tunnel number `index` as loadFiles does, reporting its problems as
// warnings. Returns true when there was none.
bool loadTunnelFiles(Tunnel& tunnel, size_t index, const std::string& configDir, bool mono,
                     const PassphrasePrompt& ask);

}  // namespace qm
