#pragma once
// The pass phrases a running process holds for the keys it loaded, found by
// the digest of the key's text. A reload of a key whose text did not change
// then needs no new prompt: the reloading side learns only the digests, and
// the pass phrases never leave the process that holds them.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/records.hpp"

namespace qm {

class HeldPassphrases {
 public:
  // Every certificate pair of `config` (listen and connect sides) whose key
  // text came with a pass phrase.
  explicit HeldPassphrases(const Config& config);
  ~HeldPassphrases();
  HeldPassphrases(const HeldPassphrases&) = delete;
  HeldPassphrases& operator=(const HeldPassphrases&) = delete;

  // The digests, one per line.
  std::string digestList() const;
  std::set<std::string> digests() const;

  // Gives each pair of `config` whose key text is held the pass phrase held
  // for it, which is known to open that very text.
  void fillIn(Config& config) const;

 private:
  std::map<std::string, std::string> byDigest_;
};

// The digest a key text is known by.
std::string keyDigest(std::string_view keyPem);

// The digests of a digestList text; anything that is not a digest is skipped.
std::set<std::string> parseDigestList(std::string_view text);

}  // namespace qm
