#pragma once
// Writing the PROXY protocol header that goes first on a connection relayed
// for a client at `source` that reached us at `destination`.

#include <optional>
#include <string>

#include "proxy/header.hpp"

namespace qm::proxy {

// What a version 2 header carries about the client's TLS connection; empty
// texts and an absent SSL field are left out.
struct TlsFields {
  std::string alpn;       // the protocol the client and we agreed on
  std::string authority;  // the server name the client asked for
  std::optional<SslInfo> ssl;
};

// Both endpoints are written in one family: IPv4 when both are IPv4 (or
// IPv4-mapped IPv6), IPv6 otherwise with an IPv4 one mapped. When either is
// not an IP address the header says so (UNKNOWN, AF_UNSPEC) and the receiver
// uses the connection's own addresses.
std::string encodeV1(const Endpoint& source, const Endpoint& destination);
std::string encodeV2(const Endpoint& source, const Endpoint& destination,
                     const TlsFields& fields = {});

}  // namespace qm::proxy
