/*
 * Prints the configuration file as a person should see it. The text goes through reading,
 * preprocessing and decoding into a display-form record; that record is then changed in place and
 * encoded again for the terminal. Masking works on the record before encoding, so the printed text
 * holds a real pass phrase only when the caller asked for it.
 */
#include "config/show.hpp"

#include <unistd.h>

#include "config/json_display.hpp"
#include "config/json_read.hpp"
#include "config/json_write.hpp"
#include "config/preprocess.hpp"
#include "console/messages.hpp"
#include "console/output.hpp"
#include "sys/files.hpp"

namespace qm {
namespace {

constexpr int kDisplayWidth = 120;
constexpr std::string_view kIndent = "    ";

// An empty string counts as blank too, because the search then finds nothing.
bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == s.npos;
}

// Calls `f` on every certificate pair of both sides of every tunnel.
template <class C, class F>
void forEachPair(C& config, F f) {
  // C is deduced as const Config from hasPassphrase and as Config from maskPassphrases, so one
  // walk serves both reading and changing.
  for (auto& tunnel : config.Tunnels) {
    for (auto& pair : tunnel.Listen.Certs) f(pair);
    for (auto& pair : tunnel.Connect.Certs) f(pair);
  }
}

template <class T>
void emptyIfNull(List<T>& list) {
  if (list.isNull()) list.setEmpty();
}

}  // namespace

std::string maskPassphrase(std::string_view passphrase) {
  if (isBlank(passphrase)) return std::string(passphrase);
  // The mask keeps the length in bytes, not characters: "abc" gives three stars, and a two-byte
  // UTF-8 letter gives two.
  return std::string(passphrase.size(), '*');
}

void normaliseLists(Config& config) {
  for (Tunnel& tunnel : config.Tunnels) {
    emptyIfNull(tunnel.Listen.Certs);
    emptyIfNull(tunnel.Listen.CACerts);
    emptyIfNull(tunnel.Connect.Certs);
    emptyIfNull(tunnel.Connect.CACerts);
  }
}

bool hasPassphrase(const Config& config) {
  bool found = false;
  // Once a pair has matched, the walk goes on but the remaining pass phrases are no longer
  // examined.
  forEachPair(config, [&](const CertKeyPair& pair) { found = found || !isBlank(pair.Passphrase); });
  return found;
}

void maskPassphrases(Config& config) {
  forEachPair(config, [](CertKeyPair& pair) { pair.Passphrase = maskPassphrase(pair.Passphrase); });
}

std::string configHeader(const std::string& configPath, bool mono) {
  if (mono) return "Configuration file: " + configPath + "\n";
  return "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + configPath + "\x1b[0m\n";
}

void showConfig(const std::string& configPath, bool passphrase, bool mono) {
  const Result<std::string> text = readFile(configPath);
  CheckError(text, true, kExitConfigUnreadable, mono, "Failed to read configuration file: %s.",
             {configPath});
  // Dereferencing the result relies on the fatal CheckError above not returning after a failed
  // read; the same holds for the JSON below.
  const Result<std::string> json = PreprocessJson(*text, configPath);
  CheckError(json, true, kExitConfigUnreadable, mono,
             "Failed to preprocess configuration file: %s.", {configPath});
  Config config;
  const Status decoded = decodeConfig(*json, config, Form::Display);
  CheckError(decoded, true, kExitConfigUnreadable, mono, "Failed to parse configuration file: %s.",
             {configPath});

  normaliseLists(config);
  if (!passphrase) {
    // Without a non-blank pass phrase there is nothing to protect, so any user may then ask for
    // the full display. The test comes before encoding, so a refusal prints no part of the
    // configuration.
    maskPassphrases(config);
  } else if (hasPassphrase(config) && ::getuid() != 0) {
    OutputError(true, kExitConfigUnreadable, mono,
                "Displaying pass phrases requires running as root.");
  }

  const std::string encoded = encodeConfig(config, Form::Display, kIndent);
  writeStdout(configHeader(configPath, mono) +
              (mono ? PlainJSON(encoded, kDisplayWidth) : ColorJSON(encoded, "", kDisplayWidth)));
}

}  // namespace qm
