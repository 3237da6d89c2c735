#pragma once
// Ticket key files made for the tests, server contexts that use them, and a
// client that keeps the session it was given.

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "config/tls_settings.hpp"
#include "tls/base64.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/server_context.hpp"
#include "tls/ticket_keys.hpp"
#include "tls_context_fixture.hpp"

namespace qm::tlstest {

// One random 80-byte key as a file line (without its line end).
inline std::string randomKeyLine() {
  std::vector<unsigned char> bytes(kTicketKeyFileBytes);
  check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "random key");
  return encodeBase64(bytes);
}

inline std::vector<std::string> randomKeyLines(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; ++i) lines.push_back(randomKeyLine());
  return lines;
}

inline std::string keyFile(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The first 16 bytes of a key line: the name a ticket made with it starts with.
inline std::string keyNameOf(const std::string& line) {
  std::vector<unsigned char> bytes;
  check(decodeBase64(line, bytes), "key line");
  return std::string(bytes.begin(), bytes.begin() + 16);
}

// A server context as the listener builds it, with the keys of `file`.
inline std::shared_ptr<SSL_CTX> serverWithKeys(const std::string& file) {
  auto built = buildServerContext(listenTlsSettings(tlsTunnel(Certs::get().server)), monoReporter);
  check(built.has_value(), "server context");
  auto keys = parseTicketKeys(file, "keys");
  check(keys.has_value(), "ticket keys");
  check(useTicketKeys(built->ctx.get(), std::move(*keys)).has_value(), "use ticket keys");
  return built->ctx;
}

inline SslCtxPtr plainClient(int version) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  return ctx;
}

using SessionPtr = OpensslPtr<SSL_SESSION, SSL_SESSION_free>;

// The name of the key that made the session's ticket.
inline std::string ticketKeyName(const SSL_SESSION* session) {
  const unsigned char* ticket = nullptr;
  size_t length = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &length);
  return length < 16 ? std::string() : std::string(ticket, ticket + 16);
}

}  // namespace qm::tlstest
