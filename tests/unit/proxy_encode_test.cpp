// The PROXY protocol encoders: the exact bytes of a few headers, and what the
// parser reads back from every header they write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/address_text.hpp"
#include "proxy/encode.hpp"
#include "proxy/parse.hpp"
#include "proxy/tlv.hpp"
#include "proxy_support.hpp"

namespace qm::proxy {
namespace {

using proxytest::hex;
using proxytest::unhex;

Endpoint ep(std::string_view address, std::uint16_t port) {
  auto e = address.find(':') == std::string_view::npos ? parseIpv4(address) : parseIpv6(address);
  if (!e) throw std::invalid_argument("test address");
  e->port = port;
  return *e;
}

// An endpoint without an address: version 1 then says UNKNOWN, and version 2 sends family byte 00
// with no address block.
const Endpoint kNone{};

TEST(ProxyEncode, V1Lines) {
  struct Case {
    Endpoint source, destination;
    const char* want;
  };
  // One line has one family for both sides. A mapped source beside an IPv4 destination is
  // therefore written as TCP4, while an IPv4 source beside ::1 is written in mapped form as TCP6.
  const std::vector<Case> cases = {
      {ep("127.0.0.1", 56324), ep("127.0.0.2", 443),
       "PROXY TCP4 127.0.0.1 127.0.0.2 56324 443\r\n"},
      {ep("::1", 1), ep("2001:db8::5", 65535), "PROXY TCP6 ::1 2001:db8::5 1 65535\r\n"},
      {ep("::ffff:127.0.0.1", 5), ep("127.0.0.2", 6), "PROXY TCP4 127.0.0.1 127.0.0.2 5 6\r\n"},
      {ep("127.0.0.1", 5), ep("::1", 6), "PROXY TCP6 ::ffff:127.0.0.1 ::1 5 6\r\n"},
      {kNone, ep("127.0.0.2", 6), "PROXY UNKNOWN\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeV1(c.source, c.destination), c.want);
}

TEST(ProxyEncode, V2Bytes) {
  // After the signature come version 2 with command PROXY (21), IPv4 over a stream (11) and the
  // length 12 (000c). Ports are in network order: 8080 is 1f90 and 443 is 01bb.
  EXPECT_EQ(hex(encodeV2(ep("127.0.0.1", 8080), ep("127.0.0.2", 443))),
            "0d0a0d0a000d0a515549540a"
            "21"
            "11"
            "000c"
            "7f000001"
            "7f000002"
            "1f90"
            "01bb");
  // Two addresses of 16 bytes and two ports of 2 make 36, or 0x0024.
  EXPECT_EQ(hex(encodeV2(ep("::1", 1), ep("::ffff:127.0.0.2", 2))),
            "0d0a0d0a000d0a515549540a"
            "21"
            "21"
            "0024"
            "00000000000000000000000000000001"
            "00000000000000000000ffff7f000002"
            "0001"
            "0002");
  EXPECT_EQ(hex(encodeV2(kNone, kNone)),
            "0d0a0d0a000d0a515549540a"
            "21"
            "00"
            "0000");
  TlsFields alpnOnly;
  alpnOnly.alpn = "h2";
  // The length covers the fields as well: 12 bytes of addresses and ports, 3 of type and length,
  // and the 2 of "h2" make 17, or 0x0011.
  EXPECT_EQ(hex(encodeV2(ep("127.0.0.1", 1), ep("127.0.0.2", 2), alpnOnly)),
            "0d0a0d0a000d0a515549540a"
            "21"
            "11"
            "0011"
            "7f000001"
            "7f000002"
            "0001"
            "0002"
            "01"
            "0002"
            "6832");
  // The SSL field: client byte, verify word in network order, then sub-fields.
  SslInfo ssl;
  ssl.client = kClientSsl | kClientCertConn;
  ssl.verify = 20;
  ssl.version = "TLSv1.2";
  // encodeSsl gives the value alone, without the type and length of the SSL field itself. The two
  // client bits make 03, 20 is 0x14, and the cipher and name left unset add no sub-field.
  EXPECT_EQ(hex(encodeSsl(ssl)),
            "03"
            "00000014"
            "21"
            "0007" +
                hex("TLSv1.2"));
}

TEST(ProxyEncode, RoundTrip) {
  // Both sides of each pair share a family. In a mixed pair the IPv4 side would be written in
  // mapped form and would not read back equal to the endpoint that went in.
  const std::vector<std::pair<Endpoint, Endpoint>> pairs = {
      {ep("127.0.0.1", 0), ep("127.255.255.255", 65535)},
      {ep("::1", 40000), ep("2001:db8::ffff:1", 443)},
      {ep("fe80::1:2:3:4", 1), ep("::", 2)},
  };
  const TlsFields fields{.alpn = "http/1.1",
                         .authority = "service.example",
                         .ssl = SslInfo{.client = kClientSsl | kClientCertConn | kClientCertSess,
                                        .verify = 0,
                                        .version = "TLSv1.3",
                                        .cipher = "TLS_AES_256_GCM_SHA384",
                                        .commonName = "client one"}};
  for (const auto& [source, destination] : pairs) {
    SCOPED_TRACE(addressText(source) + " > " + addressText(destination));
    for (const std::string& wire :
         {encodeV1(source, destination), encodeV2(source, destination, fields)}) {
      // The extra bytes play the data that follows a header; the length checked below must not
      // count them.
      const ParseResult result = parse(wire + "after", Accept::Any);
      ASSERT_TRUE(std::holds_alternative<Header>(result)) << proxytest::describe(result);
      const Header& h = std::get<Header>(result);
      EXPECT_TRUE(h.claimsAddresses());
      EXPECT_EQ(h.source, source);
      EXPECT_EQ(h.destination, destination);
      EXPECT_EQ(h.length, wire.size());
      // Only encodeV2 was given the fields, so a version 1 header has none to compare.
      if (h.version == Version::V1) continue;
      ASSERT_NE(h.tlv(kTypeAlpn), nullptr);
      EXPECT_EQ(*h.tlv(kTypeAlpn), fields.alpn);
      ASSERT_NE(h.tlv(kTypeAuthority), nullptr);
      EXPECT_EQ(*h.tlv(kTypeAuthority), fields.authority);
      ASSERT_NE(h.tlv(kTypeSsl), nullptr);
      EXPECT_EQ(decodeSsl(*h.tlv(kTypeSsl)), fields.ssl);
    }
  }
}

// A text too long to send whole is left out, never cut to a different name.
TEST(ProxyEncode, OverlongTextsAreLeftOut) {
  TlsFields fields;
  fields.authority = std::string(300, 'a');
  fields.ssl = SslInfo{};
  fields.ssl->client = kClientSsl;
  fields.ssl->version = "TLSv1.3";
  fields.ssl->commonName = std::string(300, 'c');
  const ParseResult result =
      parse(encodeV2(ep("127.0.0.1", 1), ep("127.0.0.2", 2), fields), Accept::V2);
  const Header& h = std::get<Header>(result);
  // Only the overlong text goes missing: the SSL field is still there, and inside it the version
  // survives beside the dropped name.
  EXPECT_EQ(h.tlv(kTypeAuthority), nullptr);
  const auto ssl = decodeSsl(*h.tlv(kTypeSsl));
  ASSERT_TRUE(ssl.has_value());
  EXPECT_EQ(ssl->version, "TLSv1.3");
  EXPECT_EQ(ssl->commonName, "");
}

}  // namespace
}  // namespace qm::proxy
