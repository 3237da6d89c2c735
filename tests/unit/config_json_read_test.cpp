/*
 * Decodes JSON texts into a Config record and checks both the record and the error text. Most
 * cases are rows of one table, run by a single loop from the same starting record. The record is
 * compared after a failed decode too, so the rows also fix what an error leaves behind. Separate
 * tests cover the position given with a syntax error, the difference between the full and the
 * display form, the list of unknown keys, and string escapes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/json_read.hpp"

namespace qm {
namespace {

// Every decode starts from this record, so that "untouched" is visible.
Config before() {
  // No case text holds this user name, so a decoder that cleared the record, or stored an empty
  // string for a null or mistyped user, would fail the comparison.
  Config c;
  c.User = "before";
  return c;
}

// Builds the starting record with one default tunnel, which fill then edits in place. An empty
// fill is the expected result where the tunnel object was read but its only value was refused or
// null: the tunnel is still appended, with its defaults.
Config withTunnel(const std::function<void(Tunnel&)>& fill) {
  Config c = before();
  c.Tunnels.push_back({});
  fill(c.Tunnels[0]);
  return c;
}

// One row of the table. want is a function and not a record, so it is called when the row runs and
// a row can simply name before. json is a std::string because one row joins its text from pieces.
struct DecodeCase {
  const char* name;
  std::string json;
  std::function<Config()> want;  // the record after decoding
  const char* error;             // a part of the error text; nullptr for success
};

// The rows tell two kinds of failure apart. A syntax error leaves the record as it was, even when
// complete values came before the bad spot. A value of the wrong type is refused on its own: its
// field keeps what it had, the values around it are still stored, and the decode then reports an
// error.
const DecodeCase kCases[] = {
    // Top level.
    {"empty object", "{}", before, nullptr},
    {"white space around", " \n\t{}\r\n ", before, nullptr},
    {"top-level null fills nothing", "null", before, nullptr},
    {"top-level array", "[]", before, "found an array, expected an object"},
    {"top-level string", R"("x")", before, "the top level: found the string \"x\""},
    {"empty text", "", before, "syntax error"},
    {"trailing data", R"({"user":"u"} x)", before, "syntax error"},
    {"second value", R"({"user":"u"}{})", before, "syntax error"},
    {"unterminated", R"({"user":"u","group":"g")", before, "syntax error"},
    {"syntax error after values", R"({"user":"u", "tunnels":[{}] ])", before, "syntax error"},

    // Keys.
    {"unknown keys skipped, any shape",
     R"({"x":{"a":[1,{"b":null}],"c":true},"user":"u","client_auth":"x"})",
     [] {
       // The value of x nests an array, an object, a null and a boolean. Skipping must consume
       // exactly that value, or the user key after it would not be read. At the top level
       // client_auth is just another unknown key.
       Config c = before();
       c.User = "u";
       return c;
     },
     nullptr},
    {"case-insensitive key", R"({"USER":"u","Group":"g"})",
     [] {
       Config c = before();
       c.User = "u";
       c.Group = "g";
       return c;
     },
     nullptr},
    {"later duplicate wins across case", R"({"tunnels":[{"listen":{"port":443,"PORT":444}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Listen.Port = 444; }); }, nullptr},
    {"underscore in place of hyphen is another key",
     R"({"tunnels":[{"listen":{"client_auth":"any","CLIENT-AUTH":"required"}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Listen.ClientAuth = "required"; }); }, nullptr},
    {"array given twice replaces", R"({"tunnels":[{"connect":{"ca":["a","b"],"ca":["c"]}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Connect.CACerts = {"c"}; }); }, nullptr},
    {"object given twice replaces",
     R"({"tunnels":[{"listen":{"address":"a","port":1},"listen":{"port":2}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Listen.Port = 2; }); }, nullptr},

    // null.
    {"null empties a list", R"({"tunnels":[{"listen":{"ca":["a"],"ca":null}}]})",
     [] { return withTunnel([](Tunnel&) {}); }, nullptr},
    {"empty array is an emptied list", R"({"tunnels":[{"listen":{"ca":[]}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Listen.CACerts.setEmpty(); }); }, nullptr},
    {"null leaves other fields",
     R"({"user":null,"tunnels":[{"connect":{"port":5,"port":null,"tls":null},"listen":null}]})",
     [] { return withTunnel([](Tunnel& t) { t.Connect.Port = 5; }); }, nullptr},
    {"null elements are zero elements", R"({"tunnels":[null,{}],"group":"g"})",
     [] {
       // A null element still takes its place, so [null,{}] gives two equal default tunnels and an
       // index in the record matches the index in the text. Group shows that decoding goes on
       // after the list.
       Config c = before();
       c.Group = "g";
       c.Tunnels = {Tunnel{}, Tunnel{}};
       return c;
     },
     nullptr},

    // Numbers.
    {"negative and extreme integers",
     R"({"tunnels":[{"listen":{"port":-5},"connect":{"port":2147483647,"timeout":-2147483648}}]})",
     [] {
       // The decoder asks only that an integer fits 32 bits, so -5 is stored although it is no
       // usable port. 2147483647 and -2147483648 are the two ends of the range; the rows further
       // down go one past each end and are refused.
       return withTunnel([](Tunnel& t) {
         t.Listen.Port = -5;
         t.Connect.Port = 2147483647;
         t.Connect.Timeout = INT32_MIN;
       });
     },
     nullptr},
    {"fraction", R"({"tunnels":[{"listen":{"port":443.0}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "tunnels[0].listen.port: found the number 443.0, expected an integer without fraction"},
    {"exponent", R"({"tunnels":[{"connect":{"timeout":4e2}}]})",
     [] { return withTunnel([](Tunnel&) {}); }, "tunnels[0].connect.timeout: found the number 4e2"},
    {"above 32 bits", R"({"tunnels":[{"listen":{"port":2147483648}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "found the number 2147483648, expected an integer in the 32-bit range"},
    {"below 32 bits", R"({"tunnels":[{"listen":{"port":-2147483649}}]})",
     [] { return withTunnel([](Tunnel&) {}); }, "found the number -2147483649"},
    {"beyond 64 bits", R"({"tunnels":[{"listen":{"port":99999999999999999999}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "found the number 99999999999999999999, expected an integer in the 32-bit range"},

    // Strict types.
    {"port as string", R"({"tunnels":[{"listen":{"port":"443"}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     R"(invalid value at tunnels[0].listen.port: found the string "443", expected an integer)"},
    {"tls as string", R"({"tunnels":[{"connect":{"tls":"true"}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "tunnels[0].connect.tls: found the string \"true\", expected true or false"},
    {"tls as number", R"({"tunnels":[{"connect":{"TLS":1}}]})",
     [] { return withTunnel([](Tunnel&) {}); }, "tunnels[0].connect.TLS: found the number 1"},
    {"text as number", R"({"user":5})", before,
     "invalid value at user: found the number 5, expected a string"},
    {"text as boolean", R"({"tunnels":[{"listen":{"certs":[{"cert":true}]}}]})",
     [] { return withTunnel([](Tunnel& t) { t.Listen.Certs = {CertKeyPair{}}; }); },
     "tunnels[0].listen.certs[0].cert: found the boolean true, expected a string"},
    {"object for text", R"({"group":{}})", before, "group: found an object, expected a string"},
    {"object for list", R"({"tunnels":{}})", before, "tunnels: found an object, expected an array"},
    {"array for record", R"({"tunnels":[{"listen":[]}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "tunnels[0].listen: found an array, expected an object"},
    {"long string shortened in message",
     R"({"tunnels":[{"listen":{"port":")" + std::string(60, 'g') + R"("}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "port: found the string \"gggggggggggggggggggggggggggggggggggggggg...\", expected"},
    {"type error keeps decoding the rest",
     R"({"user":5,"group":"g","tunnels":[{"listen":{"port":"x","address":"a"}}]})",
     [] {
       // Both the user 5 and the port "x" are refused here, yet the group and the address beside
       // them are stored. User stays "before", the port keeps its default, and the error text has
       // to contain the message about user.
       Config c = before();
       c.Group = "g";
       c.Tunnels.push_back({});
       c.Tunnels[0].Listen.Addr = "a";
       return c;
     },
     "invalid value at user:"},
    // Connection limits: unset unless given, read like the other integers.
    {"limits in any case",
     R"({"Stop-Timeout":0,"tunnels":[{"listen":{"HANDSHAKE-timeout":5,"close-timeout":6,)"
     R"("keepalive":0,"Idle-Timeout":-1,"max-connections":2147483647},)"
     R"("connect":{"KeepAlive":9}}]})",
     [] {
       // Zero and -1 are stored as given. Neither means "unset", which is a state of its own that
       // a missing key or a null leaves in place.
       Config c = withTunnel([](Tunnel& t) {
         t.Listen.HandshakeTimeout = 5;
         t.Listen.CloseTimeout = 6;
         t.Listen.Keepalive = 0;
         t.Listen.IdleTimeout = -1;
         t.Listen.MaxConnections = INT32_MAX;
         t.Connect.Keepalive = 9;
       });
       // This limit belongs to the whole configuration and not to a tunnel, so it is set outside
       // the fill function.
       c.StopTimeout = 0;
       return c;
     },
     nullptr},
    {"null leaves a limit unset",
     R"({"stop-timeout":null,"tunnels":[{"listen":{"keepalive":null}}]})",
     [] { return withTunnel([](Tunnel&) {}); }, nullptr},
    {"limit as string", R"({"tunnels":[{"listen":{"idle-timeout":"30"}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     R"(invalid value at tunnels[0].listen.idle-timeout: found the string "30", expected an integer)"},
    {"limit with fraction", R"({"stop-timeout":1.5})", before,
     "invalid value at stop-timeout: found the number 1.5, expected an integer without fraction"},
    {"limit beyond 32 bits", R"({"tunnels":[{"connect":{"keepalive":4294967296}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "tunnels[0].connect.keepalive: found the number 4294967296, expected an integer in the "
     "32-bit range"},
    {"limit as boolean", R"({"tunnels":[{"listen":{"max-connections":true}}]})",
     [] { return withTunnel([](Tunnel&) {}); },
     "tunnels[0].listen.max-connections: found the boolean true, expected an integer"},
    // The syslog socket: unset unless given, a string only.
    {"syslog socket", R"({"SysLog":"/dev/log"})",
     [] {
       Config c = before();
       c.Syslog = "/dev/log";
       return c;
     },
     nullptr},
    {"syslog as boolean", R"({"syslog":true})", before,
     "invalid value at syslog: found the boolean true, expected a string"},
    {"syslog as object", R"({"syslog":{"path":"/dev/log"}})", before,
     "invalid value at syslog: found an object, expected a string"},
    {"null leaves syslog unset", R"({"syslog":null})", before, nullptr},
    // The metrics endpoint: an object, absent unless given.
    {"metrics in any case", R"({"Metrics":{"ADDRESS":"127.0.0.1","port":9100}})",
     [] {
       Config c = before();
       c.Metrics = MetricsListen{"127.0.0.1", 9100};
       return c;
     },
     nullptr},
    {"a later metrics object replaces the earlier",
     R"({"metrics":{"address":"::1","port":1},"metrics":{"port":2}})",
     [] {
       // The second object starts from defaults and is not merged into the first: the address
       // "::1" is gone and only port 2 remains. A listen object given twice behaves the same way.
       Config c = before();
       c.Metrics = MetricsListen{"", 2};
       return c;
     },
     nullptr},
    {"null leaves metrics unset", R"({"metrics":null})", before, nullptr},
    {"metrics as text", R"({"metrics":"127.0.0.1:9100"})", before,
     R"(invalid value at metrics: found the string "127.0.0.1:9100", expected an object)"},
    {"metrics port as text", R"({"metrics":{"port":"9100"}})",
     [] {
       // The object itself was present, so Metrics is set and holds default values, although its
       // only field was refused. It is not the same as an absent endpoint.
       Config c = before();
       c.Metrics = MetricsListen{};
       return c;
     },
     R"(invalid value at metrics.port: found the string "9100", expected an integer)"},
    {"wrong type element keeps its place", R"({"tunnels":[{"listen":{"ca":["a",5,"b"]}}]})",
     [] { return withTunnel([](Tunnel& t) {
            // The refused 5 leaves an empty string at index 1. That keeps "b" at index 2, and the
            // ca[1] in the message points at the right element of the text.
            t.Listen.CACerts = {"a", "", "b"};
          }); },
     "tunnels[0].listen.ca[1]: found the number 5"},
};

// Decodes each row into a fresh copy of the starting record, then checks the status, the error
// text and the record. The row's name is added to any failure report through the scoped trace.
TEST(DecodeConfig, Table) {
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Config out = before();
    Status st = decodeConfig(c.json, out);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from a successful status.
      EXPECT_TRUE(st) << st.error().text;
    } else {
      // A fatal check, because the next line reads the error. A row that succeeds against
      // expectation therefore ends the whole test and the rows after it do not run.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
    }
    // Runs for failed rows as well. This is what pins down the partial result after a type error
    // and the unchanged record after a syntax error.
    EXPECT_EQ(out, c.want()) << out.String();
  }
}

// The text breaks off inside the number 44x. The message has to give both the place in the text
// and the path of the value being read; the column number itself is not checked.
TEST(DecodeConfig, SyntaxErrorNamesPosition) {
  Config out;
  Status st = decodeConfig(R"({"tunnels":[{"listen":{"port":44x}}]})", out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("line 1, column"), std::string::npos) << st.error().text;
  EXPECT_NE(st.error().text.find("tunnels[0].listen.port"), std::string::npos) << st.error().text;
}

// Decodes one text in both forms. The full form stores the PEM texts next to the file names, the
// display form passes over them.
TEST(DecodeConfig, FullFormReadsLoadedMaterial) {
  const std::string json = R"({"tunnels":[{"listen":{
      "certs":[{"cert":"c","cert_pem":"CP","KEY_PEM":"KP","passphrase":"pw"}],
      "ca_pem":[{"cert":"ca.pem","cert_pem":"AP"}]},
    "connect":{"ca_pem":null}}]})";
  Config full;
  ASSERT_TRUE(decodeConfig(json, full, Form::Full));
  const TCPListen& l = full.Tunnels[0].Listen;
  // The text gives no key file name, so the second field stays empty while the key text, spelt
  // KEY_PEM in the input, is still found.
  EXPECT_EQ(l.Certs[0], (CertKeyPair{"c", "", "CP", "KP", "pw"}));
  EXPECT_EQ(l.CADatas, (List<CertItem>{CertItem{"ca.pem", "AP"}}));

  // The display form has no such fields: the keys are skipped, whatever
  // their values hold.
  Config display;
  // The same text succeeds in the display form: the file name and the pass phrase are stored, the
  // PEM fields stay empty.
  ASSERT_TRUE(decodeConfig(json, display, Form::Display));
  EXPECT_EQ(display.Tunnels[0].Listen.Certs[0], (CertKeyPair{"c", "", "", "", "pw"}));
  // The list is null and not merely empty, since a skipped key never touches its field.
  EXPECT_TRUE(display.Tunnels[0].Listen.CADatas.isNull());
  Config odd;
  // A number for ca_pem and an array for cert_pem would be type errors if the values were looked
  // at. Success shows that the display form does not check them; the next expectation has the full
  // form refuse the same ca_pem.
  EXPECT_TRUE(decodeConfig(R"({"tunnels":[{"listen":{"ca_pem":5,"certs":[{"cert_pem":[]}]}}]})",
                           odd, Form::Display));
  EXPECT_FALSE(decodeConfig(R"({"tunnels":[{"listen":{"ca_pem":5}}]})", odd, Form::Full));
}

TEST(DecodeConfig, ListsUnknownKeysByPath) {
  struct {
    const char* name;
    const char* json;
    Form form;
    std::vector<std::string> unknown;
  } cases[] = {
      {"none", R"({"USER":"u","tunnels":[{"listen":{"Client-Auth":"any"}}]})", Form::Full, {}},
      {"misspelt keys at every depth",
       R"({"usr":"u","tunnels":[{},{"listen":{"client_auth":"required","certs":[{"kye":"k"}]},
          "conect":{}}]})",
       Form::Full,
       {"usr", "tunnels[1].listen.client_auth", "tunnels[1].listen.certs[0].kye",
        "tunnels[1].conect"}},
      {"only the outermost key of an unknown value",
       R"({"x":{"a":[{"b":1}]},"y":[{"c":1}]})",
       Form::Full,
       {"x", "y"}},
      {"a repeated key is listed once", R"({"x":1,"x":2})", Form::Full, {"x"}},
      {"loaded material is known in the display form",
       R"({"tunnels":[{"listen":{"ca_pem":[],"certs":[{"cert_pem":"","key_pem":""}]}}]})",
       Form::Display,
       {}},
      {"control bytes escaped", "{\"a\\u001b[31m\":1}", Form::Full, {"a\\u001b[31m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config out;
    // The list starts with a leftover entry, so the rows pass only if decodeConfig empties it
    // first. The rows expecting no unknown key depend on this most plainly.
    std::vector<std::string> unknown{"stale"};
    ASSERT_TRUE(decodeConfig(c.json, out, c.form, &unknown));
    EXPECT_EQ(unknown, c.unknown);
  }
}

TEST(DecodeConfig, StringEscapesAndUnicode) {
  Config out;
  ASSERT_TRUE(decodeConfig(R"({"user":"a\u003cb\n\"\\ \u00e9\ud83d\ude00"})", out));
  EXPECT_EQ(out.User, "a<b\n\"\\ \xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace qm
