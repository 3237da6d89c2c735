/*
 * Loads the files a tunnel names and checks the resulting record, the return value and the exact
 * warnings. Files come from the shared Material directory, and warnings are taken from standard
 * error or from a callback given to the Reporter. Their wording and order are compared, so
 * changing a message means changing these tests. Loading works tunnel by tunnel: within one tunnel
 * it carries on past a problem, but no further tunnel is looked at afterwards.
 */
#include "config/load.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/held_passphrases.hpp"
#include "tls/keypair.hpp"
#include "tls_keypair_material.hpp"

namespace qm {
namespace {

using testing::kMaterialPassphrase;
using testing::Material;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The tunnel as the warnings name it. It has to agree with the addresses and ports that tunnelWith
// sets.
constexpr const char* kName = "<127.0.0.1:4430 -> 127.0.0.1:80>";

// Builds a tunnel without TLS on its connect side. A test that wants the files of that side loaded
// has to set ConnectTLS itself.
Tunnel tunnelWith(List<CertKeyPair> certs) {
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 4430;
  t.Listen.Certs = std::move(certs);
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  return t;
}

// Answers prompts from a script; an answer without text stands for end of input.
struct ScriptedPrompt {
  // Used in order, one for each prompt. A prompt beyond the end of the list also gets end of
  // input, so an empty script refuses every question.
  std::vector<std::optional<std::string>> answers;
  std::vector<std::string> prompts;
  // The returned function holds a pointer to this object, so the script must outlive it. The
  // prompts are recorded here, where the test can look at them afterwards.
  PassphrasePrompt fn() {
    return [this](const std::string& prompt) {
      prompts.push_back(prompt);
      // The current prompt has already been added, so the first call gets index 0.
      size_t i = prompts.size() - 1;
      if (i < answers.size() && answers[i]) return PasswordAnswer{*answers[i], std::nullopt};
      return PasswordAnswer{"", Error{"end of input"}};
    };
  }
};

struct Loaded {
  bool ok;
  std::string messages;
};

// Loads the tunnel as number 0, which is the 0 in front of kName in the warnings, and returns the
// outcome with everything written to standard error.
Loaded load(Tunnel& t, const PassphrasePrompt& ask = {}) {
  CaptureStderr();
  bool ok = loadTunnelFiles(t, 0, Material::get().dir(), ask, Reporter(true));
  // Ends the capture begun above. GoogleTest allows one capture of standard error at a time, so
  // the two calls have to stay paired before the next load.
  return {ok, GetCapturedStderr()};
}

// Keywords are stored trimmed and in lower case. The policies required, any and optional need CA
// certificates, but only when the listen side has certificates of its own: the last row has none
// and gives no warning. The word "bogus" passes through without complaint at this stage.
TEST(LoadTunnelFiles, NormalisesKeywordsAndWantsCAsForVerifyingPolicies) {
  struct Case {
    const char* clientAuth;
    const char* stored;
    bool withCerts;
    bool warns;
  };
  const Case cases[] = {
      {" Required ", "required", true, true},
      {"ANY", "any", true, true},
      {"optional\t", "optional", true, true},
      {"request", "request", true, false},
      {"", "", true, false},
      {"bogus", "bogus", true, false},
      {"required", "required", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientAuth);
    // The pair is a valid one, so the warning about the CA certificates is the only message that
    // can appear.
    Tunnel t = tunnelWith(c.withCerts ? List<CertKeyPair>{{"rsa.crt", "rsa.key", "", "", ""}}
                                      : List<CertKeyPair>{});
    t.Listen.ClientAuth = c.clientAuth;
    t.Listen.ClientVerify = "  CERT";
    t.Connect.ServerVerify = "Skip ";
    Loaded r = load(t);
    EXPECT_EQ(r.ok, !c.warns);
    EXPECT_EQ(t.Listen.ClientAuth, c.stored);
    EXPECT_EQ(t.Listen.ClientVerify, "cert");
    EXPECT_EQ(t.Connect.ServerVerify, "skip");
    EXPECT_EQ(r.messages, c.warns ? std::string("WARNING: The CA certificate is required to "
                                                "validate client certificates: 0:") +
                                        kName + ".\n"
                                  : "");
  }
}

// Relative names are joined to the configuration directory and absolute ones kept. White space
// around a name is dropped and sub/.. is folded away, so "sub/../rsa.key" ends up as rsa.key in
// that directory.
TEST(LoadTunnelFiles, ReadsPairsAndCAsResolvedAgainstTheConfigurationDirectory) {
  const Material& m = Material::get();
  Tunnel t = tunnelWith({{" rsa.crt ", "sub/../rsa.key", "stale", "stale", ""},
                         {m.path("ec.crt") + "\t", "ec_pk8.key", "", "", ""}});
  t.Listen.CACerts = {"ca.crt", " " + m.path("chain.crt")};
  // Text from an earlier load. The new list must replace it and not be appended to it; the same
  // goes for the "stale" texts of the first pair.
  t.Listen.CADatas = {CertItem{"old", "old"}};
  // Without this the connect side's files would not be read.
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = {{"ec.crt", "ec.key", "", "", ""}};
  t.Connect.CACerts = {"ca.crt"};
  Loaded r = load(t);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messages, "");
  const CertKeyPair& p0 = t.Listen.Certs[0];
  // The resolved path is written back into the record in place of the configured name.
  EXPECT_EQ(p0.CertFile, m.path("rsa.crt"));
  EXPECT_EQ(p0.KeyFile, m.path("rsa.key"));
  EXPECT_EQ(p0.CertPem, m.text("rsa.crt"));
  EXPECT_EQ(p0.KeyPem, m.text("rsa.key"));
  EXPECT_EQ(t.Listen.Certs[1].CertFile, m.path("ec.crt"));
  EXPECT_EQ(t.Listen.Certs[1].KeyPem, m.text("ec_pk8.key"));
  EXPECT_EQ(t.Listen.CACerts, (List<std::string>{m.path("ca.crt"), m.path("chain.crt")}));
  EXPECT_EQ(t.Listen.CADatas, (List<CertItem>{{m.path("ca.crt"), m.text("ca.crt")},
                                              {m.path("chain.crt"), m.text("chain.crt")}}));
  EXPECT_EQ(t.Connect.Certs[0].CertPem, m.text("ec.crt"));
  EXPECT_EQ(t.Connect.CADatas, (List<CertItem>{{m.path("ca.crt"), m.text("ca.crt")}}));
}

// The files named here do not exist, so any attempt to read them would show up as a warning.
// Comparing the whole connect side also proves that the names were not resolved and the old CA
// text was not dropped.
TEST(LoadTunnelFiles, ConnectSideWithoutTLSIsLeftAlone) {
  Tunnel t = tunnelWith({});
  t.Connect.Certs = {{"missing.crt", "missing.key", "", "", ""}};
  t.Connect.CACerts = {"missing-ca.pem"};
  t.Connect.CADatas = {CertItem{"kept", "kept"}};
  const TCPConnect before = t.Connect;
  Loaded r = load(t);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(t.Connect, before);
  EXPECT_FALSE(t.Listen.CADatas.isNull());  // the listen side's list is always loaded
}

// The configured pass phrase is tried first, without a question; after that there are at most
// three prompts. With "wrong" configured and the answers a, b and the right one, the third answer
// still opens the key and is the one stored.
TEST(LoadTunnelFiles, AsksForPassphrasesOfEncryptedKeys) {
  const std::string right = kMaterialPassphrase;
  struct Case {
    const char* name;
    std::string configured;
    std::vector<std::optional<std::string>> answers;
    size_t prompts;
    std::string stored;
    bool ok;
  };
  // End of input does not stop the asking, so that row sees three prompts and keeps the configured
  // phrase. After three wrong answers the last of them, "c", is what stays in the record.
  const Case cases[] = {
      {"configured pass phrase is right", right, {}, 0, right, true},
      {"second answer is right", "", {"nope", right}, 2, right, true},
      {"third answer is still tested", "wrong", {"a", "b", right}, 3, right, true},
      {"end of input keeps the configured one", "wrong", {std::nullopt}, 3, "wrong", false},
      {"three wrong answers", "", {"a", "b", "c"}, 3, "c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading blank in the key name is deliberate: prompts show the name as configured, hence
    // the two blanks in the expected text.
    Tunnel t = tunnelWith({{"rsa.crt", " rsa_des3.key", "", "", c.configured}});
    ScriptedPrompt script{c.answers, {}};
    Loaded r = load(t, script.fn());
    EXPECT_EQ(r.ok, c.ok);
    // This vector constructor repeats one text, so the same prompt is expected each time.
    EXPECT_EQ(script.prompts,
              std::vector<std::string>(c.prompts, "Enter  rsa_des3.key pass phrase: "));
    EXPECT_EQ(t.Listen.Certs[0].Passphrase, c.stored);
    // One warning for the whole attempt, however many answers were wrong.
    EXPECT_EQ(r.messages, c.ok ? ""
                               : "WARNING: Failed to load server certificate: rsa.crt.\n"
                                 "         Error: x509: decryption password incorrect.\n");
  }
}

// A reload does not ask for the pass phrase of a key whose text the running
// process holds one for; it leaves the pass phrase as configured.
TEST(LoadTunnelFiles, KeysHeldByTheRunningProcessAreNotAskedFor) {
  const Material& m = Material::get();
  // The digest is taken from the text of the key file, so a key is recognised by its content and
  // not by its name.
  const std::set<std::string> held{keyDigest(m.text("rsa_des3.key"))};
  // Both keys are encrypted. The first is in the held set and loads without a question; the second
  // is not, so the empty script is asked three times and loading fails.
  for (const char* key : {"rsa_des3.key", "rsa_aes128.key"}) {
    SCOPED_TRACE(key);
    Tunnel t = tunnelWith({{"rsa.crt", key, "", "", ""}});
    ScriptedPrompt script;
    // The callback discards the warnings, which keeps the expected failure of the second key out
    // of the test output.
    const bool ok = loadTunnelFiles(t, 0, m.dir(), script.fn(), Reporter(true, [](auto) {}), held);
    const bool isHeld = std::string(key) == "rsa_des3.key";
    EXPECT_EQ(ok, isHeld);
    EXPECT_EQ(script.prompts.size(), isHeld ? 0u : 3u);
    EXPECT_EQ(t.Listen.Certs[0].Passphrase, "");
  }
}

// Asking is reserved for keys that a pass phrase can open. An encrypted PKCS #8 key and a key of
// another certificate are reported at once, and the second pair is still examined after the first
// has failed.
TEST(LoadTunnelFiles, OtherKeyErrorsNeverPrompt) {
  Tunnel t =
      tunnelWith({{"rsa.crt", "rsa_enc_pk8.key", "", "", ""}, {"rsa.crt", "ec.key", "", "", ""}});
  ScriptedPrompt script;
  Loaded r = load(t, script.fn());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(script.prompts.empty());
  EXPECT_NE(r.messages.find("Failed to load server certificate: rsa.crt.\n         Error: the "
                            "private key is an encrypted PKCS #8 key"),
            std::string::npos)
      << r.messages;
  EXPECT_NE(r.messages.find("Error: private key does not match the certificate."),
            std::string::npos)
      << r.messages;
}

// A file that cannot be read leaves an empty text, and that text then fails to load, so each row
// expects two warnings. The first gives the resolved path or the place in the configuration, the
// second the name as configured.
TEST(LoadTunnelFiles, MissingAndUnreadableFilesAreReportedPerSide) {
  const std::string dir = Material::get().dir();
  struct Case {
    const char* name;
    bool connectSide;
    CertKeyPair pair;
    std::string messages;
  };
  // After kName, " - 0" is the index of the pair. The certificate name of two blanks is printed
  // untrimmed, so three blanks stand before the full stop.
  const Case cases[] = {
      {"empty cert name",
       false,
       {"  ", "rsa.key", "", "", ""},
       std::string("WARNING: The server certificate file is required: 0:") + kName +
           " - 0.\n"
           "WARNING: Failed to load server certificate:   .\n"
           "         Error: no certificate found in certificate input.\n"},
      {"unreadable key file",
       false,
       {"rsa.crt", "nope.key", "", "", ""},
       "WARNING: Failed to read server private key file: " + dir +
           "/nope.key.\n"
           "         Error: open " +
           dir +
           "/nope.key: No such file or directory.\n"
           "WARNING: Failed to load server certificate: rsa.crt.\n"
           "         Error: no PEM data found in private key input.\n"},
      {"client side, empty key name",
       true,
       {"rsa.crt", "", "", "", ""},
       std::string("WARNING: The client private file is required: 0:") + kName +
           " - 0.\n"
           "WARNING: Failed to load client certificate: rsa.crt.\n"
           "         Error: no PEM data found in private key input.\n"},
      {"client side, unreadable cert file",
       true,
       {"gone.crt", "rsa.key", "", "", ""},
       "WARNING: Failed to read client certificate file: " + dir +
           "/gone.crt.\n"
           "         Error: open " +
           dir +
           "/gone.crt: No such file or directory.\n"
           "WARNING: Failed to load client certificate: gone.crt.\n"
           "         Error: no certificate found in certificate input.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t = tunnelWith({});
    if (c.connectSide) {
      // Needed for the client rows, as the connect side is skipped without TLS.
      t.Connect.ConnectTLS = true;
      t.Connect.Certs = {c.pair};
    } else {
      t.Listen.Certs = {c.pair};
    }
    Loaded r = load(t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messages, c.messages);
  }
}

TEST(LoadTunnelFiles, CAFilesNeedAtLeastOneCertificate) {
  const Material& m = Material::get();
  const std::string dir = m.dir();
  const std::string junkAndCert =
      "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n" + m.text("ca.crt");
  {
    // A good certificate beside a bad block is enough, and the whole text is kept.
    std::string path = dir + "/junk-and-cert.pem";
    // The file is put into the Material directory so that the bare name in CACerts resolves to it.
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(junkAndCert.c_str(), f);
    std::fclose(f);
  }
  Tunnel t = tunnelWith({});
  // One file without a certificate, one empty name, one mixed file and the same file twice. The
  // first two give warnings, and the rest are still loaded.
  t.Listen.CACerts = {"rsa.key", "", "junk-and-cert.pem", "ca.crt", "ca.crt"};
  Loaded r = load(t);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.messages, "WARNING: Falied to load CA certificate file: " + dir +
                            "/rsa.key.\n"
                            "WARNING: Failed to read CA certificate file: .\n"
                            "         Error: open : No such file or directory.\n");
  // All five names keep their places, and the empty one is not turned into the directory's path.
  EXPECT_EQ(t.Listen.CACerts, (List<std::string>{dir + "/rsa.key", "", dir + "/junk-and-cert.pem",
                                                 dir + "/ca.crt", dir + "/ca.crt"}));
  // Only the three files that loaded are here, the repeated one twice. After a failure the
  // positions in CADatas therefore no longer match those in CACerts.
  EXPECT_EQ(t.Listen.CADatas, (List<CertItem>{{dir + "/junk-and-cert.pem", junkAndCert},
                                              {dir + "/ca.crt", m.text("ca.crt")},
                                              {dir + "/ca.crt", m.text("ca.crt")}}));
}

// The directory does not exist, yet loading succeeds: with no tunnels there is no file to look
// for.
TEST(LoadConfigFiles, WithoutTunnelsPrintsNothing) {
  Config cfg;
  CaptureStderr();
  EXPECT_TRUE(loadConfigFiles(cfg, "/nonexistent", {}, Reporter(true)));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(LoadConfigFiles, ResolvesAgainstTheGivenDirectory) {
  const Material& m = Material::get();
  Config cfg;
  cfg.Tunnels = {tunnelWith({{"rsa.crt", "rsa.key", "", "", ""}})};
  CaptureStderr();
  // The directory may itself hold a sub/.. part; names are resolved against it all the same.
  EXPECT_TRUE(loadConfigFiles(cfg, m.dir() + "/sub/..", {}, Reporter(true)));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(cfg.Tunnels[0].Listen.Certs[0].KeyPem, m.text("rsa.key"));
}

// Both tunnels name a certificate that cannot be read, so a loader that went on to the second one
// would reveal itself.
TEST(LoadConfigFiles, StopsAfterTheFirstTunnelWithAProblem) {
  Config cfg;
  cfg.Tunnels = {tunnelWith({{"t0.crt", "rsa.key", "", "", ""}}),
                 tunnelWith({{"t1.crt", "rsa.key", "", "", ""}})};
  // A second problem in the same tunnel. Its warning is expected too, because loading finishes the
  // tunnel before it stops.
  cfg.Tunnels[0].Listen.CACerts = {"t0-ca.pem"};
  std::string warnings;
  // Collects the warnings in a string in place of standard error. They are kept apart from the
  // final failure, which comes back as an error value and is rendered separately.
  const Reporter collect(true, [&](std::string_view text) { warnings += text; });
  auto loaded = loadConfigFiles(cfg, Material::get().dir(), {}, collect);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, 2);
  EXPECT_EQ(renderFailure(loaded.error(), true),
            "ABORTED: Failed read certiticate or private key files.\n");
  // Nothing about tunnel 1: it was not looked at.
  EXPECT_TRUE(
      std::regex_match(warnings, std::regex("WARNING: Failed to read server certificate file: "
                                            "[^\n]*/t0\\.crt\\.\n[^\n]*\n"
                                            "WARNING: Failed to load server certificate: "
                                            "t0\\.crt\\.\n[^\n]*\n"
                                            "WARNING: Failed to read CA certificate file: "
                                            "[^\n]*/t0-ca\\.pem\\.\n[^\n]*\n")))
      << warnings;
  // Still the bare name. Had the tunnel been visited, it would have been replaced by the resolved
  // path.
  EXPECT_EQ(cfg.Tunnels[1].Listen.Certs[0].CertFile, "t1.crt");
}

}  // namespace
}  // namespace qm
