/*
 * Maps the digest of each loaded key text to its pass phrase, so that a configuration with the
 * same key text can be completed from memory. The constructor collects from one configuration and
 * fillIn writes into another, both matching on keyDigest. digestList and parseDigestList are the
 * two ends of a text form that carries digests alone.
 */
#include "config/held_passphrases.hpp"

#include <algorithm>

#include "tls/digest.hpp"
#include "tls/wipe.hpp"

namespace qm {
namespace {

// Visits the certificate pairs of both sides of every tunnel.
template <class AnyConfig, class Visit>
void forEachPair(AnyConfig& config, Visit visit) {
  for (auto& t : config.Tunnels) {
    for (auto& p : t.Listen.Certs) visit(p);
    for (auto& p : t.Connect.Certs) visit(p);
  }
}

bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

HeldPassphrases::HeldPassphrases(const Config& config) {
  forEachPair(config, [this](const CertKeyPair& p) {
    // Pairs with the same key text share one digest, so the pass phrase of the later pair replaces
    // that of the earlier one.
    if (!p.KeyPem.empty() && !p.Passphrase.empty()) byDigest_[keyDigest(p.KeyPem)] = p.Passphrase;
  });
}

HeldPassphrases::~HeldPassphrases() {
  for (auto& [digest, passphrase] : byDigest_) wipe(passphrase);
}

std::string HeldPassphrases::digestList() const {
  std::string out;
  for (const auto& [digest, passphrase] : byDigest_) out += digest + "\n";
  return out;
}

std::set<std::string> HeldPassphrases::digests() const {
  std::set<std::string> out;
  for (const auto& [digest, passphrase] : byDigest_) out.insert(digest);
  return out;
}

void HeldPassphrases::fillIn(Config& config) const {
  forEachPair(config, [this](CertKeyPair& p) {
    if (p.KeyPem.empty()) return;
    auto held = byDigest_.find(keyDigest(p.KeyPem));
    if (held == byDigest_.end()) return;
    // Wiped first because assignment alone may free or only partly overwrite the old buffer,
    // leaving its bytes in memory.
    wipe(p.Passphrase);
    p.Passphrase = held->second;
  });
}

std::string keyDigest(std::string_view keyPem) {
  return hexSha256(keyPem);
}

std::set<std::string> parseDigestList(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (isDigest(text.substr(0, end))) out.emplace(text.substr(0, end));
    // On a last line without a newline, end + 1 would pass the end of the text, so the step is
    // capped.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

}  // namespace qm
