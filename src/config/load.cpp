/*
 * Prepares a Config for use by reading the files it names into its own records. loadConfigFiles
 * first normalises and checks the keywords of all tunnels, then loads the tunnels in order and
 * stops at the first that fails. Within one tunnel the TunnelLoader goes on after a failure, so
 * that several problems can be reported in one run, and notes it in ok_. File names are replaced
 * by their resolved paths, and pairs, CA files and ticket keys are tried out as they are loaded.
 */
#include "config/load.hpp"

#include <unistd.h>

#include <cctype>
#include <string_view>

#include "config/held_passphrases.hpp"
#include "config/keywords.hpp"
#include "console/messages.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/trim.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"
#include "tls/ticket_keys.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

// A pair whose key stays encrypted is prompted for at most this many times.
constexpr int kMaxPrompts = 3;

// The messages that differ between server (listen) and client (connect) pairs.
struct PairMessages {
  // The two required formats take the tunnel index, tunnel name and pair index; the others take
  // one name.
  std::string_view certRequired;
  std::string_view certUnreadable;
  std::string_view keyRequired;
  std::string_view keyUnreadable;
  std::string_view notLoaded;
};

constexpr PairMessages kServerMessages = {
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr PairMessages kClientMessages = {
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

void normaliseKeyword(std::string& word) {
  word = trimAsciiSpace(word);
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which it is
  // undefined.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Running this twice changes nothing more, so both loadConfigFiles and TunnelLoader::load may call
// it.
void normaliseKeywords(Tunnel& tunnel) {
  normaliseKeyword(tunnel.Listen.ClientAuth);
  normaliseKeyword(tunnel.Listen.ClientVerify);
  normaliseKeyword(tunnel.Connect.ServerVerify);
}

class TunnelLoader {
 public:
  TunnelLoader(Tunnel& tunnel, size_t index, const std::string& configDir,
               const PassphrasePrompt& ask, const Reporter& reporter,
               const std::set<std::string>& held)
      : tunnel_(tunnel),
        index_(index),
        dir_(configDir),
        ask_(ask),
        reporter_(reporter),
        held_(held) {}

  bool load() {
    TCPListen& listen = tunnel_.Listen;
    TCPConnect& connect = tunnel_.Connect;
    normaliseKeywords(tunnel_);
    // This counts as a failure, not just a hint, since warn clears ok_. The word "request" is left
    // out: it is accepted here without a CA list.
    if (!listen.Certs.empty() && listen.CACerts.empty() &&
        (listen.ClientAuth == "any" || listen.ClientAuth == "optional" ||
         listen.ClientAuth == "required")) {
      warn("The CA certificate is required to validate client certificates: %d:%s.",
           {index_, tunnel_.Name()});
    }
    for (size_t j = 0; j < listen.Certs.size(); ++j) loadPair(listen.Certs[j], j, kServerMessages);
    loadCAList(listen.CACerts, listen.CADatas);
    if (listen.TicketKeys) loadTicketKeys(*listen.TicketKeys, listen.TicketKeysText);
    // Without TLS the connect files are neither read nor tested, and their names stay as written.
    if (connect.ConnectTLS) {
      for (size_t j = 0; j < connect.Certs.size(); ++j) {
        loadPair(connect.Certs[j], j, kClientMessages);
      }
      loadCAList(connect.CACerts, connect.CADatas);
    }
    return ok_;
  }

 private:
  void warn(std::string_view format, std::initializer_list<MsgArg> args) {
    reporter_.warn(format, args);
    ok_ = false;
  }
  void warnIf(const Error* err, std::string_view format, std::initializer_list<MsgArg> args) {
    // Only a true result from the reporter counts as a failure; callers pass nullptr when the step
    // went well.
    if (reporter_.warnIf(err, format, args)) ok_ = false;
  }

  // Trimmed; a relative name is taken from the configuration's directory.
  std::string resolve(const std::string& name) const {
    std::string trimmed(trimAsciiSpace(name));
    // An empty name stays empty instead of being joined to the directory, which lets readPairFile
    // see that it is missing.
    if (trimmed.empty() || trimmed.starts_with('/')) return trimmed;
    return joinPath(dir_, trimmed);
  }

  // Resolves `name` and reads the file into `pem`; a missing name leaves both.
  void readPairFile(std::string& name, std::string& pem, size_t pairIndex,
                    std::string_view requiredFormat, std::string_view unreadableFormat) {
    std::string resolved = resolve(name);
    if (resolved.empty()) {
      warn(requiredFormat, {index_, tunnel_.Name(), pairIndex});
      return;
    }
    Result<std::string> text = readFile(resolved);
    // Reported before the next line moves `resolved` away.
    warnIf(text ? nullptr : &text.error(), unreadableFormat, {resolved});
    name = std::move(resolved);
    // A failed read empties `pem`, so text held from before is not taken for this file's content.
    pem = text ? std::move(*text) : std::string();
  }

  void loadPair(CertKeyPair& pair, size_t pairIndex, const PairMessages& messages) {
    // readPairFile overwrites both names with resolved paths; the prompt and the load message show
    // them as configured.
    const std::string certAsWritten = pair.CertFile;
    const std::string keyAsWritten = pair.KeyFile;
    readPairFile(pair.CertFile, pair.CertPem, pairIndex, messages.certRequired,
                 messages.certUnreadable);
    readPairFile(pair.KeyFile, pair.KeyPem, pairIndex, messages.keyRequired,
                 messages.keyUnreadable);
    Status tested = testPair(pair, keyAsWritten);
    warnIf(tested ? nullptr : &tested.error(), messages.notLoaded, {certAsWritten});
  }

  // Tests the pair with the configured pass phrase first; while the key stays
  // encrypted, asks for the pass phrase and tests each answer. A key whose
  // pass phrase a running process holds is left for that process to open.
  Status testPair(CertKeyPair& pair, const std::string& keyAsWritten) {
    auto result = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (!result && result.error().text == kWrongPassphrase &&
        held_.contains(keyDigest(pair.KeyPem))) {
      return {};
    }
    // Only a wrong pass phrase leads to another prompt; a different error ends the loop at once.
    for (int prompts = 0;
         !result && result.error().text == kWrongPassphrase && prompts < kMaxPrompts; ++prompts) {
      PasswordAnswer answer = ask_("Enter " + keyAsWritten + " pass phrase: ");
      // When the prompt fails, the old pass phrase is kept and tried again, and the round still
      // counts towards kMaxPrompts.
      if (!answer.error) {
        wipe(pair.Passphrase);
        pair.Passphrase = std::move(answer.text);
      }
      // A move may leave the characters of a short string behind, so the answer is wiped in either
      // case.
      wipe(answer.text);
      result = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    }
    if (!result) return std::unexpected(result.error());
    return {};
  }

  void loadCAList(List<std::string>& names, List<CertItem>& loaded) {
    // Starts afresh, so loading the same record again does not double the items.
    loaded.setEmpty();
    // Serves only to try the certificates; what is kept is the PEM text.
    X509StorePtr pool(X509_STORE_new());
    for (std::string& name : names) {
      name = resolve(name);
      Result<std::string> text = readFile(name);
      if (!text) {
        warnIf(&text.error(), "Failed to read CA certificate file: %s.", {name});
        // The remaining files are still tried, so later bad ones are reported too.
        continue;
      }
      if (addCertificatesToStore(pool.get(), *text) > 0) {
        loaded.push_back(CertItem{name, std::move(*text)});
      } else {
        warn("Falied to load CA certificate file: %s.", {name});
      }
    }
  }

  // Reads and checks the keys now, so that a bad file stops the start; the
  // text travels to the tunnels, which parse it again into their context.
  void loadTicketKeys(std::string& name, std::string& loaded) {
    name = resolve(name);
    Result<std::string> text = readFile(name);
    if (!text) {
      warnIf(&text.error(), "Failed to read ticket keys file: %s.", {name});
      return;
    }
    if (auto keys = parseTicketKeys(*text, name); !keys) {
      // The text may hold key material even though it did not parse. `loaded` keeps its earlier
      // value.
      wipe(*text);
      warnIf(&keys.error(), "Failed to load ticket keys file: %s.", {name});
      return;
    }
    wipe(loaded);
    loaded = std::move(*text);
  }

  Tunnel& tunnel_;
  size_t index_;
  const std::string& dir_;
  const PassphrasePrompt& ask_;
  const Reporter& reporter_;
  const std::set<std::string>& held_;
  // Not set back to true once cleared, so one failure decides the result of load().
  bool ok_ = true;
};

}  // namespace

bool loadTunnelFiles(Tunnel& tunnel, size_t index, const std::string& configDir,
                     const PassphrasePrompt& ask, const Reporter& reporter,
                     const std::set<std::string>& held) {
  return TunnelLoader(tunnel, index, configDir, ask, reporter, held).load();
}

PasswordAnswer askOnStandardError(const std::string& prompt) {
  return GetPassword(prompt, STDERR_FILENO);
}

std::expected<void, Failure> loadConfigFiles(Config& cfg, const std::string& configDir,
                                             const PassphrasePrompt& ask, const Reporter& reporter,
                                             const std::set<std::string>& held) {
  // Before any file is read or pass phrase asked for.
  for (Tunnel& tunnel : cfg.Tunnels) {
    // findUnknownKeyword compares exactly: " Required" has to become "required" first.
    normaliseKeywords(tunnel);
    if (auto unknown = findUnknownKeyword(tunnel)) {
      return std::unexpected(Failure{kExitConfigInvalid,
                                     unknown->listenSide ? "Tunnel %s listen settings is invalid."
                                                         : "Tunnel %s connect settings is invalid.",
                                     {tunnel.Name()},
                                     std::move(unknown->error)});
    }
  }
  for (size_t i = 0; i < cfg.Tunnels.size(); ++i) {
    if (!loadTunnelFiles(cfg.Tunnels[i], i, configDir, ask, reporter, held)) {
      // Carries no detail, as the loader has already passed the problems to `reporter`.
      return std::unexpected(
          Failure{kExitConfigInvalid, "Failed read certiticate or private key files.", {}, {}});
    }
  }
  return {};
}

}  // namespace qm
