// The configuration display's preparation of the record: list normalisation,
// pass phrase masks and the header line.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/show.hpp"

namespace qm {
namespace {

// Each byte becomes one asterisk, so two letters of two bytes each give four. A text of nothing
// but blanks comes back unchanged, while one other character is enough to mask the whole, blanks
// included: " ab" gives three.
TEST(ShowConfig, MaskCountsBytesAndKeepsBlankPassphrases) {
  const std::pair<std::string, std::string> cases[] = {
      {"secret", "******"},
      {"  ", "  "},
      {" ab", "***"},
      {"\xc3\xa9\xc3\xa9", "****"},
      {"", ""},
      {" \t ", " \t "},
      {"a b ", "****"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskPassphrase(in), out) << '"' << in << '"';
}

// The file names are fixed, so comparing with pair("pw") also shows that they were left alone.
CertKeyPair pair(std::string passphrase) {
  CertKeyPair p;
  p.CertFile = "c.pem";
  p.KeyFile = "k.pem";
  p.Passphrase = std::move(passphrase);
  return p;
}

// isNull() tells an absent list from an empty one. The input mixes a list set to empty, filled
// lists and a Tunnel left as constructed; afterwards none may be null, and the filled ones must
// keep their entries.
TEST(ShowConfig, NormalisesOnlyAbsentListsOnBothSidesOfEveryTunnel) {
  Config config;
  Tunnel first;
  first.Listen.CACerts.setEmpty();
  first.Connect.Certs.push_back(pair("pw"));
  first.Connect.CACerts.push_back("ca.pem");
  config.Tunnels.push_back(first);
  config.Tunnels.push_back(Tunnel{});

  normaliseLists(config);

  for (const Tunnel& t : config.Tunnels) {
    EXPECT_FALSE(t.Listen.Certs.isNull());
    EXPECT_FALSE(t.Listen.CACerts.isNull());
    EXPECT_FALSE(t.Connect.Certs.isNull());
    EXPECT_FALSE(t.Connect.CACerts.isNull());
  }
  EXPECT_EQ(config.Tunnels[0].Connect.Certs, List<CertKeyPair>{pair("pw")});
  EXPECT_EQ(config.Tunnels[0].Connect.CACerts, List<std::string>{"ca.pem"});
  EXPECT_TRUE(config.Tunnels[1].Listen.Certs.empty());
}

// Blank pass phrases don't count as present, which agrees with the masking that leaves them as
// they are.
TEST(ShowConfig, FindsAndMasksPassphrasesOnEitherSide) {
  Config blankOnly;
  Tunnel t;
  t.Listen.Certs.push_back(pair(""));
  t.Connect.Certs.push_back(pair("   "));
  blankOnly.Tunnels.push_back(t);
  EXPECT_FALSE(hasPassphrase(blankOnly));

  Config listenSide;
  // The real pass phrase is the second entry of the second tunnel, so a search that stopped at the
  // first tunnel or entry would miss it.
  listenSide.Tunnels.push_back(Tunnel{});
  listenSide.Tunnels.push_back(t);
  listenSide.Tunnels[1].Listen.Certs.push_back(pair("abc"));
  EXPECT_TRUE(hasPassphrase(listenSide));

  Config connectSide = blankOnly;
  connectSide.Tunnels[0].Connect.Certs.push_back(pair(" x"));
  EXPECT_TRUE(hasPassphrase(connectSide));

  maskPassphrases(listenSide);
  maskPassphrases(connectSide);
  EXPECT_EQ(listenSide.Tunnels[1].Listen.Certs[0].Passphrase, "");
  EXPECT_EQ(listenSide.Tunnels[1].Listen.Certs[1].Passphrase, "***");
  EXPECT_EQ(connectSide.Tunnels[0].Connect.Certs[0].Passphrase, "   ");
  EXPECT_EQ(connectSide.Tunnels[0].Connect.Certs[1].Passphrase, "**");
  EXPECT_FALSE(hasPassphrase(Config{}));
}

// The flag true gives plain text, false adds the terminal colour sequences. The %s in the path has
// to come out unchanged, so the path can't serve as a format string.
TEST(ShowConfig, HeaderLine) {
  EXPECT_EQ(configHeader("cfg/%s.json", true), "Configuration file: cfg/%s.json\n");
  EXPECT_EQ(configHeader("/etc/q.json", false),
            "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m/etc/q.json\x1b[0m\n");
}

// A directory that the user nobody can read too, removed at the end.
class ShowConfigFiles : public ::testing::Test {
 protected:
  // mkdtemp creates the directory with mode 0700. Without the wider mode, a child process that has
  // given up root couldn't reach the files in it.
  void SetUp() override {
    char name[] = "/tmp/qm-show-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The explicit mode makes the file readable whatever the umask is.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
    return path;
  }

  std::string dir_;
};

// showConfig ends the process, so EXPECT_EXIT runs each call in a child and compares its exit code
// and standard error.
TEST_F(ShowConfigFiles, FailuresEndWithCode3) {
  // The write() calls create their files while this table is built; the check after the loop uses
  // pre.json again.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/missing.json", "Failed to read configuration file: "},
      {write("pre.json", "{\n  \"tunnels\": [\n    {\n      , \"x\": 1\n    }\n  ]\n}\n"),
       "Failed to preprocess configuration file: "},
      {write("parse.json", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}"),
       "Failed to parse configuration file: "},
  };
  for (const auto& c : cases) {
    // The expected text is a regular expression, hence the escaped full stop after the path.
    EXPECT_EXIT(showConfig(c.path, false, true), ::testing::ExitedWithCode(3),
                "^ABORTED: " + c.message + c.path + "\\.\n         Error: ")
        << c.path;
  }
  EXPECT_EXIT(showConfig(dir_ + "/pre.json", false, true), ::testing::ExitedWithCode(3),
              "Error: Invalid comma \\(,\\) in line 4 of file " + dir_ + "/pre.json\\.");
}

// setuid happens in the child, so the test process keeps its rights. Exit code 99 keeps a failed
// setuid from passing as the expected 3. The closing $ requires that no "Error:" line follows the
// message.
TEST_F(ShowConfigFiles, PassphrasesOnlyForRoot) {
  const std::string path =
      write("pw.json", R"({"tunnels": [{"connect": {"certs": [{"passphrase": "pw"}]}}]})");
  // In the child: give up root (when the tests run as root) and ask for the
  // pass phrases.
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(99);
        showConfig(path, true, true);
      },
      ::testing::ExitedWithCode(3),
      "^ABORTED: Displaying pass phrases requires running as root\\.\n$");
}

}  // namespace
}  // namespace qm
