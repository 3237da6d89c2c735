// Range checks of the connection limits, and the effective values the engine
// reads through the records' accessors.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config/validate.hpp"

namespace qm {
namespace {

using std::chrono::seconds;

// One change to a valid configuration and the verdict that validateConfig must give on it.
struct RangeCase {
  const char* name;
  // Gets a Config that already has two default tunnels, so the indexes 0 and 1 are valid and any
  // higher one isn't.
  std::function<void(Config&)> set;
  std::optional<std::string> error;  // the whole error text; nullopt when valid
};

const RangeCase kRangeCases[] = {
    {"nothing set", [](Config&) {}, std::nullopt},
    {"zero everywhere",
     [](Config& c) {
       // Zero is within the range of all these limits; the accessor tests below show what it means
       // for each.
       c.StopTimeout = 0;
       TCPListen& l = c.Tunnels[1].Listen;
       l.HandshakeTimeout = l.CloseTimeout = l.Keepalive = l.IdleTimeout = l.MaxConnections = 0;
       c.Tunnels[1].Connect.Keepalive = 0;
     },
     std::nullopt},
    {"largest values",
     [](Config& c) {
       c.StopTimeout = INT32_MAX;
       TCPListen& l = c.Tunnels[1].Listen;
       l.HandshakeTimeout = l.CloseTimeout = l.IdleTimeout = l.MaxConnections = INT32_MAX;
       // Keep-alive is set apart from the others because its upper limit is lower, on the listen
       // and the connect side alike.
       l.Keepalive = c.Tunnels[1].Connect.Keepalive = 32767;
     },
     std::nullopt},
    {"negative stop timeout", [](Config& c) { c.StopTimeout = -1; },
     "invalid value at stop-timeout: found the number -1, expected an integer from 0 to "
     "2147483647"},
    {"negative handshake timeout", [](Config& c) { c.Tunnels[1].Listen.HandshakeTimeout = -30; },
     "invalid value at tunnels[1].listen.handshake-timeout: found the number -30, expected an "
     "integer from 0 to 2147483647"},
    {"negative close timeout", [](Config& c) { c.Tunnels[0].Listen.CloseTimeout = INT32_MIN; },
     "invalid value at tunnels[0].listen.close-timeout: found the number -2147483648, expected "
     "an integer from 0 to 2147483647"},
    {"negative idle timeout", [](Config& c) { c.Tunnels[0].Listen.IdleTimeout = -1; },
     "invalid value at tunnels[0].listen.idle-timeout: found the number -1, expected an integer "
     "from 0 to 2147483647"},
    {"negative connection limit", [](Config& c) { c.Tunnels[0].Listen.MaxConnections = -5; },
     "invalid value at tunnels[0].listen.max-connections: found the number -5, expected an "
     "integer from 0 to 2147483647"},
    {"listen keep-alive beyond the kernel's limit",
     [](Config& c) { c.Tunnels[1].Listen.Keepalive = 32768; },
     "invalid value at tunnels[1].listen.keepalive: found the number 32768, expected an integer "
     "from 0 to 32767"},
    {"negative connect keep-alive", [](Config& c) { c.Tunnels[1].Connect.Keepalive = -1; },
     "invalid value at tunnels[1].connect.keepalive: found the number -1, expected an integer "
     "from 0 to 32767"},
    {"metrics port range ends",
     [](Config& c) {
       // The empty first member is accepted as well, so only the port is at stake in this case and
       // in the one with 65536.
       c.Metrics = MetricsListen{"", 65535};
     },
     std::nullopt},
    {"metrics without a port",
     [](Config& c) {
       // Unlike the timeouts, a port has no zero: its range starts at 1.
       c.Metrics = MetricsListen{"127.0.0.1", 0};
     },
     "invalid value at metrics.port: found the number 0, expected an integer from 1 to 65535"},
    {"metrics port beyond 16 bits",
     [](Config& c) {
       // The message must show 65536, so the member has to be wider than 16 bits; in a 16-bit one
       // the value would wrap to 0.
       c.Metrics = MetricsListen{"", 65536};
     },
     "invalid value at metrics.port: found the number 65536, expected an integer from 1 to "
     "65535"},
    {"the first fault is named",
     [](Config& c) {
       // Both values are wrong, and the connect side of tunnel 0 is named before the listen side
       // of tunnel 1. The check therefore goes tunnel by tunnel, not through all listen sides
       // first.
       c.Tunnels[0].Connect.Keepalive = -2;
       c.Tunnels[1].Listen.IdleTimeout = -3;
     },
     "invalid value at tunnels[0].connect.keepalive: found the number -2, expected an integer "
     "from 0 to 32767"},
    {"every PROXY protocol word",
     [](Config& c) {
       // The two sides accept different words: "any" is valid for listening, but the last case of
       // the table shows it refused for connecting. The words are compared with their case, so
       // "V2" fails.
       c.Tunnels[0].Listen.ProxyProtocol = "v1";
       c.Tunnels[1].Listen.ProxyProtocol = "any";
       c.Tunnels[0].Connect.ProxyProtocol = "v2";
       c.Tunnels[1].Connect.ProxyProtocol = "v1";
     },
     std::nullopt},
    {"listen PROXY protocol of another case",
     [](Config& c) { c.Tunnels[1].Listen.ProxyProtocol = "V2"; },
     R"(invalid value at tunnels[1].listen.proxy-protocol: found the string "V2", expected "v1", )"
     R"("v2" or "any")"},
    {"empty listen PROXY protocol", [](Config& c) { c.Tunnels[0].Listen.ProxyProtocol = ""; },
     R"(invalid value at tunnels[0].listen.proxy-protocol: found the string "", expected "v1", )"
     R"("v2" or "any")"},
    {"syslog socket paths", [](Config& c) { c.Syslog = "/dev/log"; }, std::nullopt},
    {"syslog socket of the longest path", [](Config& c) { c.Syslog = "/" + std::string(106, 's'); },
     std::nullopt},
    {"empty syslog socket", [](Config& c) { c.Syslog = ""; },
     R"(invalid value at syslog: found the string "", expected the absolute path of a Unix )"
     R"(socket, at most 107 bytes long)"},
    {"relative syslog socket", [](Config& c) { c.Syslog = "dev/log"; },
     R"(invalid value at syslog: found the string "dev/log", expected the absolute path of a )"
     R"(Unix socket, at most 107 bytes long)"},
    {"syslog socket too long for a socket address",
     [](Config& c) { c.Syslog = "/" + std::string(107, 's'); },
     "invalid value at syslog: found the string \"/" + std::string(39, 's') +
         "...\", expected the absolute path of a Unix socket, at most 107 bytes long"},
    {"syslog socket with a NUL byte", [](Config& c) { c.Syslog = std::string("/dev/log\0x", 10); },
     "invalid value at syslog: found the string \"/dev/log\\u0000x\", expected the absolute "
     "path of a Unix socket, at most 107 bytes long"},
    {"connect side never takes any", [](Config& c) { c.Tunnels[0].Connect.ProxyProtocol = "any"; },
     R"(invalid value at tunnels[0].connect.proxy-protocol: found the string "any", expected )"
     R"("v1" or "v2")"},
};

// The whole message is compared, so the key's path, the value found and the permitted range are
// all fixed by the table.
TEST(ValidateConfig, Ranges) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(c.name);
    Config config;
    // A fresh Config for each case keeps one case's settings out of the next. With two tunnels,
    // the index in the message can be checked too.
    config.Tunnels = {Tunnel{}, Tunnel{}};
    c.set(config);
    const Status st = validateConfig(config);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().text;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, *c.error);
    }
  }
}

// The idle timeout and the connection limit are off unless set, while the other listen limits have
// a default. The stop timeout is 0 seconds when unset.
TEST(ConnectionLimits, UnsetKeysGiveTheDefaults) {
  const Config c;
  const TCPListen l;
  EXPECT_EQ(l.handshakeTimeout(), seconds(30));
  EXPECT_EQ(l.closeTimeout(), seconds(60));
  EXPECT_EQ(l.keepalive(), seconds(30));
  EXPECT_EQ(l.idleTimeout(), std::nullopt);
  EXPECT_EQ(l.maxConnections(), std::nullopt);
  EXPECT_EQ(TCPConnect{}.keepalive(), seconds(30));
  EXPECT_EQ(c.stopTimeout(), seconds(0));
}

TEST(ConnectionLimits, SetKeysWinAndZeroMeansNone) {
  TCPListen l;
  // Zero must not be mistaken for an unset key: an unset close timeout gives 60 seconds, but 0
  // gives no timeout at all.
  l.HandshakeTimeout = l.CloseTimeout = l.Keepalive = l.IdleTimeout = l.MaxConnections = 0;
  EXPECT_EQ(l.handshakeTimeout(), std::nullopt);
  EXPECT_EQ(l.closeTimeout(), std::nullopt);
  EXPECT_EQ(l.keepalive(), std::nullopt);
  EXPECT_EQ(l.idleTimeout(), std::nullopt);
  EXPECT_EQ(l.maxConnections(), std::nullopt);

  // Five different numbers, so that an accessor reading a neighbour's member would be noticed.
  l.HandshakeTimeout = 5;
  l.CloseTimeout = 6;
  l.Keepalive = 7;
  l.IdleTimeout = 8;
  l.MaxConnections = 9;
  EXPECT_EQ(l.handshakeTimeout(), seconds(5));
  EXPECT_EQ(l.closeTimeout(), seconds(6));
  EXPECT_EQ(l.keepalive(), seconds(7));
  EXPECT_EQ(l.idleTimeout(), seconds(8));
  // This one is a plain count, where the four before it are durations in seconds.
  EXPECT_EQ(l.maxConnections(), 9);

  // The connect side has its own keep-alive accessor, so its zero is checked separately.
  TCPConnect connect;
  connect.Keepalive = 0;
  EXPECT_EQ(connect.keepalive(), std::nullopt);
  Config config;
  config.StopTimeout = 15;
  EXPECT_EQ(config.stopTimeout(), seconds(15));
}

}  // namespace
}  // namespace qm
