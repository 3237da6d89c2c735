/*
 * Encodes configurations as JSON and compares the text byte for byte, so key order, spacing and
 * escaping are all fixed here. A small record is checked against literal text in the full and the
 * display form; a richer one goes through encodeConfig and back through decodeConfig. One test
 * reads an example configuration and a recorded encoding from the source tree, so it needs that
 * tree at run time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/discovery.hpp"
#include "config/json_read.hpp"
#include "config/json_write.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

TEST(JsonString, Escapes) {
  struct Case {
    // A std::string, because one row contains a zero byte. The s suffix gives such a literal its
    // full length; without it the text would end at the zero.
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  // Invalid UTF-8 is replaced byte by byte, not sequence by sequence: the cut-short e2 82 gives
  // two replacement characters. The literal "a\xff" "b" is split because the b would otherwise be
  // read as a further hex digit.
  const Case cases[] = {
      {"plain text, 1/2 ~", "plain text, 1/2 ~"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"<b> & </b>", R"(\u003cb\u003e \u0026 \u003c/b\u003e)"},
      {"\n\r\t", R"(\n\r\t)"},
      {"\x01\b\f\x1f\x7f"s, "\\u0001\\u0008\\u000c\\u001f\x7f"},
      {"a\0b"s, R"(a\u0000b)"},
      {"\u2028|\u2029", R"(\u2028|\u2029)"},
      {"\u00e9\u20ac\U0001F600\u2027", "\u00e9\u20ac\U0001F600\u2027"},
      // Invalid UTF-8: every offending byte becomes U+FFFD.
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xc3", R"(\ufffd)"},
      {"\xe0\x80\x80", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // cut short
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.in;
  }
}

// A small record with values that the two forms treat differently: the PEM texts appear only in
// the full form, while the pass phrase appears in both.
Config sampleConfig() {
  Config c;
  c.User = "nobody";
  Tunnel t;
  t.Listen.Addr = "::1";
  t.Listen.Port = 443;
  t.Listen.Certs = {CertKeyPair{"s.crt", "s.key", "CERT", "KEY", "pw"}};
  t.Listen.ClientAuth = "required";
  // Set but empty, which is written as []. The CACerts of the connect side are left untouched and
  // come out as null, so the record covers both states.
  t.Listen.CACerts.setEmpty();
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  t.Connect.Timeout = 10;
  t.Connect.CADatas = {CertItem{"ca.pem", "CA"}};
  c.Tunnels.push_back(t);
  return c;
}

TEST(EncodeConfig, CompactFullFormHasEveryKeyInOrder) {
  // An empty indent gives the compact form without any white space. The default record has a null
  // tunnel list, written as null and not as [].
  EXPECT_EQ(encodeConfig(Config{}, Form::Full, ""), R"({"user":"","group":"","tunnels":null})");
  EXPECT_EQ(
      encodeConfig(sampleConfig(), Form::Full, ""),
      R"({"user":"nobody","group":"","tunnels":[{"listen":{"address":"::1","port":443,)"
      R"("certs":[{"cert":"s.crt","key":"s.key","cert_pem":"CERT","key_pem":"KEY","passphrase":"pw"}],)"
      R"("client-auth":"required","client-verify":"","ca":[],"ca_pem":null,"custom":""},)"
      R"("connect":{"address":"127.0.0.1","port":80,"timeout":10,"tls":false,"server-name":"",)"
      R"("certs":null,"server-verify":"","ca":null,"ca_pem":[{"cert":"ca.pem","cert_pem":"CA"}],)"
      R"("custom":""}}]})");
}

// A limit that is unset leaves no key at all. Those that are set follow the custom key of their
// side, and stop-timeout follows the tunnels. The searched pieces include the closing braces, so a
// key written after them would be noticed.
TEST(EncodeConfig, LimitsOnlyWhenSetAfterTheOtherKeys) {
  Config c = sampleConfig();
  // Zero counts as set and has to be written.
  c.Tunnels[0].Listen.Keepalive = 0;
  c.Tunnels[0].Listen.MaxConnections = 100;
  c.Tunnels[0].Connect.Keepalive = 45;
  c.StopTimeout = 20;
  const std::string json = encodeConfig(c, Form::Display, "");
  EXPECT_NE(json.find(R"("custom":"","keepalive":0,"max-connections":100},"connect")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("custom":"","keepalive":45}}],"stop-timeout":20})"), std::string::npos)
      << json;
  EXPECT_EQ(json.find("handshake"), std::string::npos) << json;
  EXPECT_EQ(json.find("syslog"), std::string::npos) << json;
  // The quotes check that this value is escaped as well. The key comes after stop-timeout and
  // closes the object.
  c.Syslog = "/run/log \"x\"";
  EXPECT_TRUE(
      encodeConfig(c, Form::Full, "").ends_with(R"("stop-timeout":20,"syslog":"/run/log \"x\""})"))
      << encodeConfig(c, Form::Full, "");
}

// The endpoint is written after stop-timeout, and only when it is set. The text is then decoded
// again to show that the reader takes what the writer produced.
TEST(EncodeConfig, MetricsOnlyWhenSetAndReadBack) {
  Config c = sampleConfig();
  EXPECT_EQ(encodeConfig(c, Form::Full, "").find("metrics"), std::string::npos);
  c.StopTimeout = 5;
  c.Metrics = MetricsListen{"::1", 9100};
  const std::string json = encodeConfig(c, Form::Full, "");
  EXPECT_NE(json.find(R"("stop-timeout":5,"metrics":{"address":"::1","port":9100}})"),
            std::string::npos)
      << json;
  Config back;
  ASSERT_TRUE(decodeConfig(json, back, Form::Full));
  EXPECT_EQ(back, c);
}

// The hand-over to the daemon, recorded before the connection limits existed:
// a configuration that sets none of them encodes byte for byte as it did.
TEST(EncodeConfig, ExampleConfigurationHandsOverAsBefore) {
  Config example;
  ASSERT_TRUE(ReadConfigFile(example, QM_SOURCE_DIR "/packaging/config.example.json"));
  // Binary mode keeps line ends from being translated, which a comparison of bytes depends on.
  std::ifstream in(QM_SOURCE_DIR "/tests/e2e/golden/example_handover.json", std::ios::binary);
  const std::string golden{std::istreambuf_iterator<char>(in), {}};
  // A stream that could not be opened yields an empty string, so a missing file is caught here and
  // not shown as a long difference.
  ASSERT_FALSE(golden.empty());
  // The encoder ends its text with the closing brace, so the recorded file must not end in a line
  // feed. An editor that adds one makes this comparison fail.
  EXPECT_EQ(encodeConfig(example, Form::Full, " "), golden);
}

// The display form leaves out cert_pem, key_pem and ca_pem but keeps the pass phrase. Empty and
// null lists stay on the line of their key.
TEST(EncodeConfig, IndentedDisplayForm) {
  EXPECT_EQ(encodeConfig(sampleConfig(), Form::Display, "    "), R"({
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "::1",
                "port": 443,
                "certs": [
                    {
                        "cert": "s.crt",
                        "key": "s.key",
                        "passphrase": "pw"
                    }
                ],
                "client-auth": "required",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 10,
                "tls": false,
                "server-name": "",
                "certs": null,
                "server-verify": "",
                "ca": null,
                "custom": ""
            }
        }
    ]
})");
}

TEST(EncodeConfig, OneSpaceIndentAndString) {
  Config c;
  c.Tunnels.setEmpty();
  EXPECT_EQ(encodeConfig(c, Form::Full, " "),
            "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": []\n}");
  // String() gives the full form with four spaces, so its output includes private keys and pass
  // phrases.
  EXPECT_EQ(sampleConfig().String(), encodeConfig(sampleConfig(), Form::Full, "    "));
}

// A record for the round trips with awkward values on both sides of a tunnel. Metrics is not set;
// MetricsOnlyWhenSetAndReadBack reads that back.
Config everyField() {
  // Mixes characters that are escaped, multi-byte characters and a zero byte. The s suffix keeps
  // the "end" behind the zero.
  const std::string odd = "q\"b\\s\n\r\t\x01<>&\u2028\u00e9\U0001F600 \0end"s;
  Config c;
  c.User = "user" + odd;
  c.Group = "group";
  Tunnel t;
  // The values are matched to fields by position, here and for Connect below. A field added in the
  // middle of either type shifts those after it, so the lists have to be changed together with the
  // types.
  t.Listen = {"0.0.0.0",
              -1,
              List<CertKeyPair>{{"c1", "k1", "-----BEGIN CERTIFICATE-----\nAA==\n", "KP", odd},
                                {"c2", "k2", "", "", ""}},
              "any",
              "cert",
              List<std::string>{"ca1", odd},
              List<CertItem>{{"ca1", "P1"}},
              odd,
              0,
              INT32_MAX,
              1,
              -1,
              7,
              odd,
              "AAAA\n",
              odd};
  t.Connect = {"backend",
               65535,
               INT32_MIN,
               true,
               "name",
               List<CertKeyPair>{{"c", "k", "C", "K", "p"}},
               "skip",
               List<std::string>{},
               List<CertItem>{},
               "custom",
               0,
               "v2"};
  c.StopTimeout = 3;
  c.Syslog = "/dev/log";
  c.Tunnels.push_back(t);
  c.Tunnels.push_back(Tunnel{});  // every list left null, every limit unset
  return c;
}

// Encodes in the full form with three indents and expects an equal record each time: white space
// must not affect what is read.
TEST(EncodeConfig, RoundTripKeepsEveryField) {
  const Config want = everyField();
  for (const char* indent : {"", " ", "    "}) {
    Config got;
    const std::string json = encodeConfig(want, Form::Full, indent);
    std::vector<std::string> unknown;
    ASSERT_TRUE(decodeConfig(json, got, Form::Full, &unknown)) << json;
    EXPECT_EQ(got, want) << "indent '" << indent << "'";
    // What the program writes (the daemon's hand-over) it reads back without
    // a warning, in either form.
    EXPECT_TRUE(unknown.empty()) << unknown.front();
    Config display;
    // The full text read in the display form must succeed without listing the PEM keys as unknown,
    // although their values are skipped.
    ASSERT_TRUE(decodeConfig(json, display, Form::Display, &unknown));
    EXPECT_TRUE(unknown.empty()) << unknown.front();
  }
}

// The expected record is built by removing from everyField() what the display form does not write.
TEST(EncodeConfig, DisplayRoundTripDropsLoadedMaterial) {
  Config want = everyField();
  for (Tunnel& t : want.Tunnels) {
    for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
      for (CertKeyPair& p : *certs) p.CertPem = p.KeyPem = "";
    }
    // Null and not empty: the keys are absent from the text, so the lists are never touched. The
    // connect side starts with an empty list and still reads back as null.
    t.Listen.CADatas.setNull();
    t.Connect.CADatas.setNull();
    t.Listen.TicketKeysText.clear();
  }
  Config got;
  std::vector<std::string> unknown;
  ASSERT_TRUE(decodeConfig(encodeConfig(everyField(), Form::Display, "    "), got, Form::Display,
                           &unknown));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(unknown.empty()) << unknown.front();
}

}  // namespace
}  // namespace qm
