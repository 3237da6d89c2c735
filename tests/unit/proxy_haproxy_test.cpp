// Headers written by a real sender: HAProxy relays a client's connection to a
// socket of this test with send-proxy (version 1) or send-proxy-v2 (with a
// CRC32C field), over IPv4 and IPv6. The parser reads the client's and the
// frontend's addresses from what arrives, in whatever pieces it arrives, and
// leaves the client's first bytes after the header.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>

#include "haproxy_fixture.hpp"
#include "proxy/parse.hpp"
#include "proxy_support.hpp"

namespace qm::proxy {
namespace {

using haproxytest::connectTo;
using haproxytest::freePort;

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep.family = Family::Inet6;
    std::memcpy(ep.address.data(), &a->sin6_addr, 16);
    ep.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ep.family = Family::Inet;
    std::memcpy(ep.address.data(), &a->sin_addr, 4);
    ep.port = ntohs(a->sin_port);
  }
  return ep;
}

Endpoint localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpointOf(ss);
}

// Accepts one connection (waiting at most 30 s) and reads until the header and
// `after` more bytes are there, parsing what has come after every read.
std::pair<ParseResult, std::string> receive(int listener, std::size_t after) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return {Bad{"no connection"}, ""};
  const int fd = accept(listener, nullptr, nullptr);
  const timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string got;
  ParseResult result = parse(got, Accept::Any);
  char buf[512];
  for (int reads = 0; reads < 100; ++reads) {
    const auto* header = std::get_if<Header>(&result);
    if (std::holds_alternative<Bad>(result) || (header && got.size() >= header->length + after)) {
      break;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    result = parse(got, Accept::Any);
  }
  close(fd);
  return {result, got};
}

TEST(ProxyHaproxy, ParsesWhatHaproxySends) {
  ASSERT_TRUE(haproxytest::installed()) << "HAProxy is missing: run scripts/install-deps";
  std::uint16_t backendPort = 0;
  const int backend = haproxytest::listenOn(AF_INET, backendPort);
  ASSERT_GE(backend, 0);
  const std::uint16_t v1Port = freePort(AF_INET);
  const std::uint16_t v2Port = freePort(AF_INET);
  const std::string server = " 127.0.0.1:" + std::to_string(backendPort);
  haproxytest::Haproxy haproxy;
  ASSERT_TRUE(haproxy.start(
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
      "frontend v1\n  bind 127.0.0.1:" +
      std::to_string(v1Port) + "\n  bind [::1]:" + std::to_string(v1Port) +
      "\n  default_backend v1\n"
      "frontend v2\n  bind 127.0.0.1:" +
      std::to_string(v2Port) + "\n  bind [::1]:" + std::to_string(v2Port) +
      "\n  default_backend v2\n"
      "backend v1\n  server s" +
      server +
      " send-proxy\n"
      "backend v2\n  server s" +
      server + " send-proxy-v2 proxy-v2-options crc32c\n"));

  for (const int family : {AF_INET, AF_INET6}) {
    for (const auto& [port, version] : {std::pair{v1Port, Version::V1}, {v2Port, Version::V2}}) {
      SCOPED_TRACE(std::to_string(family) + " to port " + std::to_string(port));
      const int client = connectTo(family, port);
      ASSERT_GE(client, 0);
      const std::string hello = "first bytes of the client";
      ASSERT_EQ(send(client, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));

      const auto [result, got] = receive(backend, hello.size());
      const Endpoint clientAddress = localOf(client);
      close(client);
      ASSERT_TRUE(std::holds_alternative<Header>(result)) << proxytest::describe(result);
      const Header& h = std::get<Header>(result);
      EXPECT_EQ(h.version, version);
      EXPECT_TRUE(h.claimsAddresses());
      EXPECT_EQ(h.source, clientAddress);
      EXPECT_EQ(h.destination, endpointOf(haproxytest::loopback(family, port)));
      if (version == Version::V2) {
        EXPECT_NE(h.tlv(kTypeCrc32c), nullptr);
      }
      EXPECT_EQ(got.substr(h.length), hello);
    }
  }
  close(backend);
}

}  // namespace
}  // namespace qm::proxy
