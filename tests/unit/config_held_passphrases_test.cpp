#include "config/held_passphrases.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

Config withPairs(std::initializer_list<CertKeyPair> listen,
                 std::initializer_list<CertKeyPair> connect) {
  Tunnel t;
  for (const auto& p : listen) t.Listen.Certs.push_back(p);
  for (const auto& p : connect) t.Connect.Certs.push_back(p);
  Config c;
  c.Tunnels.push_back(t);
  return c;
}

CertKeyPair pair(std::string key, std::string passphrase) {
  return {"c.crt", "c.key", "CERT", std::move(key), std::move(passphrase)};
}

TEST(HeldPassphrases, OnlyKeysWithAPassphraseAreHeldAndListed) {
  const Config running =
      withPairs({pair("KEY-A", "alpha"), pair("KEY-PLAIN", "")}, {pair("KEY-B", "beta")});
  HeldPassphrases held(running);
  EXPECT_EQ(parseDigestList(held.digestList()),
            (std::set<std::string>{keyDigest("KEY-A"), keyDigest("KEY-B")}));
  // A digest is of the text: a changed key is a different one.
  EXPECT_NE(keyDigest("KEY-A"), keyDigest("KEY-A\n"));
  EXPECT_EQ(keyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HeldPassphrases, FillInGivesHeldPhrasesToUnchangedKeysOnly) {
  HeldPassphrases held(withPairs({pair("KEY-A", "alpha")}, {pair("KEY-B", "beta")}));
  // The reloaded configuration: A moved to the connect side with a stale
  // phrase, B unchanged without one, C is new and keeps what it came with.
  Config reloaded =
      withPairs({pair("KEY-B", ""), pair("KEY-C", "typed")}, {pair("KEY-A", "stale")});
  held.fillIn(reloaded);
  EXPECT_EQ(reloaded.Tunnels[0].Listen.Certs[0].Passphrase, "beta");
  EXPECT_EQ(reloaded.Tunnels[0].Listen.Certs[1].Passphrase, "typed");
  EXPECT_EQ(reloaded.Tunnels[0].Connect.Certs[0].Passphrase, "alpha");
}

TEST(HeldPassphrases, DigestListParsingSkipsAnythingElse) {
  const std::string d = keyDigest("K");
  const std::string text = d + "\n\nnot-a-digest\n" + std::string(64, 'G') + "\n" + d + "\n" +
                           keyDigest("L");  // no final line feed
  EXPECT_EQ(parseDigestList(text), (std::set<std::string>{d, keyDigest("L")}));
  EXPECT_TRUE(parseDigestList("").empty());
}

}  // namespace
}  // namespace qm
