// The PROXY protocol header parser: a table of whole inputs with what each
// must give, then properties every good header must have however its bytes
// arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/crc32c.hpp"
#include "proxy/parse.hpp"
#include "proxy_support.hpp"

namespace qm::proxy {
namespace {

using proxytest::describe;
using proxytest::kSignature;
using proxytest::unhex;

// One input and the line describe() must give for its result. A row that parses to a header also
// feeds the prefix test below, so a new good row is tried at every cut without more code.
struct Row {
  const char* name;
  std::string input;
  Accept accept;
  std::string want;  // describe() of the result
};

// 127.0.0.1:8080 > 127.0.0.2:443 as a version 2 address block.
const std::string kInetBlock = unhex("7f000001 7f000002 1f90 01bb");
// The client byte and four verify bytes, then sub-fields of 3 + 7 and 3 + 6 bytes, make 24. The
// "v2 fields" row writes that length by hand as 0018, so the two must change together.
const std::string kSslValue =
    unhex("07 00000000 21 0007 544c5376312e33 22 0006 636c69656e74");  // TLSv1.3, CN "client"

// Builds a version 2 header from two bytes in hex (version with command, family with transport)
// and the block after them. The length is taken from the block and so agrees with it; a row that
// needs a false length has to put its bytes together itself, as the one announcing ffff does.
std::string v2(const std::string& verCmdFam, const std::string& block) {
  const std::string head = unhex(verCmdFam);
  // Braces make a string of these two characters, high byte first; parentheses would mean a count
  // and a fill character. The length field has 16 bits, so a block above 65535 bytes would be
  // announced wrongly.
  const std::string length{static_cast<char>(block.size() >> 8),
                           static_cast<char>(block.size() & 0xFF)};
  return kSignature + head + length + block;
}

// The table is built on the first call, from inside a test, when the namespace-scope strings it is
// made of are already initialized.
const std::vector<Row>& rows() {
  // Sizes at the limits: "PROXY UNKNOWN " has 14 bytes, so 91 fillers and CRLF give 107, which
  // passes, and 92 give 108, which does not. "PRO" needs 15 because the shortest whole header,
  // PROXY UNKNOWN with CRLF, has that many. Version 2 adds 16 fixed bytes to the block: the "v2
  // fields" row is 16 + 12 + 5 + 12 + 27 = 72.
  static const std::vector<Row> table = {
      // Version 1, good.
      {"v1 TCP4, data after it", "PROXY TCP4 127.0.0.1 127.0.0.2 56324 443\r\nGET / HTTP/1.1\r\n",
       Accept::V1, "v1 proxy inet 127.0.0.1:56324 > 127.0.0.2:443 len=42"},
      {"v1 TCP6", "PROXY TCP6 ::1 2001:db8::5 0 65535\r\n", Accept::Any,
       "v1 proxy inet6 ::1:0 > 2001:db8::5:65535 len=36"},
      {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:127.0.0.1 ::1 1 2\r\n", Accept::Any,
       "v1 proxy inet6 ::ffff:127.0.0.1:1 > ::1:2 len=37"},
      {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n\x16\x03\x01", Accept::V1, "v1 proxy unspec len=15"},
      {"v1 UNKNOWN 107 bytes", "PROXY UNKNOWN " + std::string(91, 'f') + "\r\n", Accept::V1,
       "v1 proxy unspec len=107"},
      // Version 1, bad.
      {"v1 UNKNOWN 108 bytes", "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n", Accept::V1, "bad"},
      {"v1 no CRLF in 107 bytes", "PROXY TCP4 " + std::string(96, '1'), Accept::V1, "bad"},
      {"v1 LF alone", "PROXY TCP4 127.0.0.1 127.0.0.2 1 2\n", Accept::V1, "bad"},
      {"v1 CR alone", "PROXY TCP4 127.0.0.1 127.0.0.2 1 2\rX", Accept::V1, "bad"},
      {"v1 leading zero in address", "PROXY TCP4 127.0.0.01 127.0.0.2 1 2\r\n", Accept::V1, "bad"},
      {"v1 address byte 256", "PROXY TCP4 127.0.0.1 127.0.0.256 1 2\r\n", Accept::V1, "bad"},
      {"v1 three address bytes", "PROXY TCP4 127.0.0 127.0.0.2 1 2\r\n", Accept::V1, "bad"},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Accept::V1, "bad"},
      {"v1 IPv4 under TCP6", "PROXY TCP6 127.0.0.1 ::1 1 2\r\n", Accept::V1, "bad"},
      {"v1 port 65536", "PROXY TCP4 127.0.0.1 127.0.0.2 65536 2\r\n", Accept::V1, "bad"},
      {"v1 port with leading zero", "PROXY TCP4 127.0.0.1 127.0.0.2 080 2\r\n", Accept::V1, "bad"},
      {"v1 negative port", "PROXY TCP4 127.0.0.1 127.0.0.2 -1 2\r\n", Accept::V1, "bad"},
      {"v1 missing port", "PROXY TCP4 127.0.0.1 127.0.0.2 1\r\n", Accept::V1, "bad"},
      {"v1 trailing space", "PROXY TCP4 127.0.0.1 127.0.0.2 1 2 \r\n", Accept::V1, "bad"},
      {"v1 two spaces", "PROXY TCP4  127.0.0.1 127.0.0.2 1 2\r\n", Accept::V1, "bad"},
      {"v1 unknown protocol", "PROXY UDP4 127.0.0.1 127.0.0.2 1 2\r\n", Accept::V1, "bad"},
      {"v1 UNKNOWN glued", "PROXY UNKNOWNX\r\n", Accept::V1, "bad"},
      {"v1 lower case", "proxy TCP4 127.0.0.1 127.0.0.2 1 2\r\n", Accept::Any, "bad"},
      {"v1 on a version 2 listener", "PROXY UNKNOWN\r\n", Accept::V2, "bad"},
      // Not a header at all: refused on the first bytes, without waiting.
      {"HTTP request", "GET", Accept::Any, "bad"},
      {"TLS ClientHello", "\x16\x03\x01", Accept::Any, "bad"},
      {"a prefix of PROXY", "PRO", Accept::Any, "need 15"},
      // Version 2, good.
      {"v2 TCP over IPv4, data after it", v2("21 11", kInetBlock) + "\x16\x03\x01", Accept::V2,
       "v2 proxy inet 127.0.0.1:8080 > 127.0.0.2:443 len=28"},
      {"v2 TCP over IPv6",
       v2("21 21", unhex("00000000000000000000000000000001 20010db8000000000000000000000005 "
                         "0001 ffff")),
       Accept::Any, "v2 proxy inet6 ::1:1 > 2001:db8::5:65535 len=52"},
      {"v2 UDP over IPv4", v2("21 12", kInetBlock), Accept::V2,
       "v2 proxy inet 127.0.0.1:8080 > 127.0.0.2:443 dgram len=28"},
      {"v2 LOCAL ignores family and block", v2("20 ff", unhex("0102030405")), Accept::V2,
       "v2 local unspec len=21"},
      {"v2 LOCAL with an address block", v2("20 11", kInetBlock), Accept::Any,
       "v2 local unspec len=28"},
      {"v2 UNSPEC", v2("21 00", ""), Accept::V2, "v2 proxy unspec len=16"},
      {"v2 UNSPEC with a field", v2("21 00", unhex("04 0002 0000")), Accept::V2,
       "v2 proxy unspec len=21 tlv04=0000"},
      {"v2 UNIX stream", v2("21 31", std::string(216, '\0')), Accept::V2, "v2 proxy unix len=232"},
      {"v2 fields",
       v2("21 11",
          kInetBlock + unhex("01 0002 6832 02 0009 6c6f63616c686f7374 20 0018") + kSslValue),
       Accept::V2,
       "v2 proxy inet 127.0.0.1:8080 > 127.0.0.2:443 len=72 tlv01=6832 "
       "tlv02=6c6f63616c686f7374 tlv20=0700000000210007544c5376312e33220006636c69656e74"},
      // Version 2, bad.
      {"v2 version 1", v2("11 11", kInetBlock), Accept::V2, "bad"},
      {"v2 command 2", v2("22 11", kInetBlock), Accept::V2, "bad"},
      {"v2 family 4", v2("21 41", kInetBlock), Accept::V2, "bad"},
      {"v2 transport 3", v2("21 13", kInetBlock), Accept::V2, "bad"},
      {"v2 IPv4 without transport", v2("21 10", kInetBlock), Accept::V2, "bad"},
      {"v2 IPv4 block short", v2("21 11", kInetBlock.substr(0, 8)), Accept::V2, "bad"},
      {"v2 IPv6 block short", v2("21 21", kInetBlock), Accept::V2, "bad"},
      {"v2 field past the end", v2("21 11", kInetBlock + unhex("01 0005 68")), Accept::V2, "bad"},
      {"v2 half a field head", v2("21 11", kInetBlock + unhex("01 00")), Accept::V2, "bad"},
      {"v2 SSL field short", v2("21 11", kInetBlock + unhex("20 0003 070000")), Accept::V2, "bad"},
      {"v2 SSL sub-field past the end",
       v2("21 11", kInetBlock + unhex("20 0008 07 00000000 21 0009")), Accept::V2, "bad"},
      {"v2 CRC32C field of 3 bytes", v2("21 11", kInetBlock + unhex("03 0003 000000")), Accept::V2,
       "bad"},
      {"v2 length over the limit", kSignature + unhex("21 11 ffff"), Accept::V2, "bad"},
      {"v2 wrong signature", unhex("0d0a0d0a000d0a515549580a 21 11 000c") + kInetBlock, Accept::V2,
       "bad"},
      {"v2 on a version 1 listener", v2("21 11", kInetBlock), Accept::V1, "bad"},
  };
  return table;
}

TEST(ProxyParse, Table) {
  for (const Row& row : rows()) {
    // Names the row in a failure, since the compared texts alone, often just "bad", would not tell
    // which one it was.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe(parse(row.input, row.accept)), row.want);
  }
}

// Every good header cut short anywhere asks for more, and never for more
// bytes than the header has, so reading what it asks for cannot reach past it.
TEST(ProxyParse, EveryPrefixOfAGoodHeaderNeedsMore) {
  for (const Row& row : rows()) {
    const ParseResult whole = parse(row.input, row.accept);
    const auto* header = std::get_if<Header>(&whole);
    // Rows that end in "bad" or "need" have no header length to cut at.
    if (header == nullptr) continue;
    // Cuts run from the empty input to one byte short of the header. Data after the header in a
    // row's input is left out of every cut.
    for (std::size_t n = 0; n < header->length; ++n) {
      SCOPED_TRACE(std::string(row.name) + ", first " + std::to_string(n) + " bytes");
      const ParseResult part = parse(std::string_view(row.input).substr(0, n), row.accept);
      const auto* more = std::get_if<NeedMore>(&part);
      ASSERT_NE(more, nullptr) << describe(part);
      // An answer of n or less would leave a reader with nothing to ask for, going round without
      // progress.
      EXPECT_GT(more->atLeast, n);
      EXPECT_LE(more->atLeast, header->length);
    }
  }
}

// A reader that takes off the wire exactly what the parser asks for, as
// bytes trickle in, ends with the header and leaves what follows unread.
TEST(ProxyParse, ReadingWhatItAsksForStopsAtTheHeaderEnd) {
  const std::string header = "PROXY TCP4 127.0.0.1 127.0.0.2 56324 443\r\n";
  const std::string v2header = v2("21 11", kInetBlock + unhex("01 0002 6832"));
  for (const std::string& h : {header, v2header}) {
    const std::string wire = h + "first application bytes";
    std::string taken;
    // Parsing the empty text gives the first request, so the loop needs no special start.
    ParseResult result = parse(taken, Accept::Any);
    // The bound turns a parser that never finishes into a failed assertion instead of a hang. It
    // is ample: the longer header has 42 bytes and each round should add at least one.
    for (int round = 0; round < 200 && std::holds_alternative<NeedMore>(result); ++round) {
      // Version 1 tells no length ahead: such a reader creeps up on the CRLF.
      const std::size_t want = std::get<NeedMore>(result).atLeast - taken.size();
      // atLeast counts from the start of the header, which is why the bytes already taken were
      // subtracted: with 16 in hand, an answer of 33 takes 17 more.
      taken += wire.substr(taken.size(), want);
      result = parse(taken, Accept::Any);
    }
    ASSERT_TRUE(std::holds_alternative<Header>(result)) << describe(result);
    EXPECT_EQ(taken, h);
    EXPECT_EQ(std::get<Header>(result).length, h.size());
  }
}

TEST(ProxyParse, V2SizeBound) {
  // Fills one field so that the whole header ends exactly at the limit: 16 fixed bytes, the 12 of
  // the address block and 3 for the field's type and length come off first.
  const std::size_t fill = kMaxV2Length - 16 - kInetBlock.size() - 3;
  const std::string noop =
      unhex("04") + std::string{static_cast<char>(fill >> 8), static_cast<char>(fill & 0xFF)};
  const std::string atLimit = v2("21 11", kInetBlock + noop + std::string(fill, 'x'));
  EXPECT_EQ(std::get<Header>(parse(atLimit, Accept::V2)).length, kMaxV2Length);
  // Refused as soon as the length is known.
  const std::string overLimit = v2("21 11", std::string(kMaxV2Length - 16 + 1, '\0'));
  // Only the 16 fixed bytes are passed. They announce a header one byte over the limit, so the
  // refusal cannot depend on the block having arrived.
  EXPECT_TRUE(std::holds_alternative<Bad>(parse(overLimit.substr(0, 16), Accept::V2)));
}

TEST(ProxyParse, Crc32cIsChecked) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283U);  // the published check value

  // The sum is taken over the whole header while its own four value bytes are zero, and only then
  // written into them. The field after it shows that later bytes are covered too.
  std::string h = v2("21 11", kInetBlock + unhex("03 0004 00000000 01 0002 6832"));
  const std::uint32_t sum = crc32c(h);
  // 16 + 12 + 3 = 31, the first value byte after the checksum field's type and length.
  const std::size_t at = 16 + kInetBlock.size() + 3;
  // Network order: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(sum >> (24 - 8 * i));
  EXPECT_TRUE(std::holds_alternative<Header>(parse(h, Accept::V2)));

  h.back() = 'x';  // ALPN "hx": the sum no longer matches
  // Lengths and layout are unchanged, which leaves the sum as the reason for the refusal.
  EXPECT_TRUE(std::holds_alternative<Bad>(parse(h, Accept::V2)));
}

}  // namespace
}  // namespace qm::proxy
