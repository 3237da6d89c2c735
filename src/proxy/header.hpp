#pragma once
// What a PROXY protocol header says: the command, the claimed addresses of the
// connection it precedes, and (version 2) its type-length-value fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::proxy {

enum class Version : std::uint8_t { V1 = 1, V2 = 2 };

// LOCAL: the balancer's own connection (a health check); the real endpoints
// stand. PROXY: the connection is relayed for the addresses in the header.
enum class Command : std::uint8_t { Local, Proxy };

// Unspec covers version 1's UNKNOWN and every header whose addresses are to be
// ignored; Unix addresses are recognised but not kept (a TCP relay cannot pass
// them on).
enum class Family : std::uint8_t { Unspec, Inet, Inet6, Unix };

enum class Transport : std::uint8_t { Unspec, Stream, Dgram };

struct Endpoint {
  Family family = Family::Unspec;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// Type codes of the fields this system reads or writes.
inline constexpr std::uint8_t kTypeAlpn = 0x01;
inline constexpr std::uint8_t kTypeAuthority = 0x02;
inline constexpr std::uint8_t kTypeCrc32c = 0x03;
inline constexpr std::uint8_t kTypeSsl = 0x20;
inline constexpr std::uint8_t kSubtypeSslVersion = 0x21;
inline constexpr std::uint8_t kSubtypeSslCn = 0x22;
inline constexpr std::uint8_t kSubtypeSslCipher = 0x23;

// Bits of the SSL field's client byte.
inline constexpr std::uint8_t kClientSsl = 0x01;
inline constexpr std::uint8_t kClientCertConn = 0x02;
inline constexpr std::uint8_t kClientCertSess = 0x04;

struct Tlv {
  std::uint8_t type = 0;
  std::string value;

  bool operator==(const Tlv&) const = default;
};

// The SSL field: how the client reached the sender over TLS. Empty texts are
// left out when written and mean "not sent" when read.
struct SslInfo {
  std::uint8_t client = 0;   // kClient* bits
  std::uint32_t verify = 0;  // zero: the client's certificate was verified
  std::string version;       // e.g. "TLSv1.3"
  std::string cipher;        // e.g. "TLS_AES_256_GCM_SHA384"
  std::string commonName;    // of the client certificate's subject

  bool operator==(const SslInfo&) const = default;
};

struct Header {
  Version version = Version::V1;
  Command command = Command::Proxy;
  Family family = Family::Unspec;
  Transport transport = Transport::Unspec;
  Endpoint source;         // kept for Inet and Inet6 only
  Endpoint destination;    // likewise
  std::vector<Tlv> tlvs;   // version 2 fields in header order, CRC32C included
  std::size_t length = 0;  // bytes of the header on the wire

  // Whether the addresses in the header replace the connection's own: a
  // relayed TCP connection over IPv4 or IPv6. Otherwise the real endpoints
  // stand, as the protocol asks of LOCAL, UNKNOWN and unsupported families.
  bool claimsAddresses() const {
    return command == Command::Proxy && transport == Transport::Stream &&
           (family == Family::Inet || family == Family::Inet6);
  }

  // The value of the first field of this type, or null.
  const std::string* tlv(std::uint8_t type) const {
    for (const Tlv& t : tlvs) {
      if (t.type == type) return &t.value;
    }
    return nullptr;
  }
};

}  // namespace qm::proxy
