#pragma once
// Custom TLS settings: the small "key: value; key: value" language of a tunnel
// side's `custom` text, read into TLSOptions and then applied to an SSL_CTX.

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.hpp"

namespace qm {

// The settings a custom text can change; an unset optional leaves the
// context's own setting (or our default) in place.
struct TLSOptions {
  std::optional<uint16_t> maxVersion;  // TLS protocol version number, 0x0300..0x0304
  std::optional<uint16_t> minVersion;
  std::optional<std::vector<std::string>> nextProtos;     // ALPN names in preference order
  std::optional<std::vector<uint16_t>> cipherSuites;      // TLS 1.2-and-older suite ids
  std::optional<std::vector<uint16_t>> curvePreferences;  // TLS supported-group ids
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
  bool operator==(const TLSOptions&) const = default;
};

// Reads `text` item by item into `options`. The first failing item stops the
// reading; the items before it stay applied.
Status applyCustom(std::string_view text, TLSOptions& options);

// Applies `options` to a server or client context. Where a setting is unset
// the context gets the safe default (TLS 1.2 as the lowest version) or keeps
// OpenSSL's own. A server takes cipher suites and (up to TLS 1.2) curves in
// the order the lists give, not in the client's; in TLS 1.3 it takes the
// client's key share when it supports that group. Cipher suites OpenSSL
// cannot serve are left out by OpenSSL; a list of which it can serve none
// leaves TLS 1.2 and older without any suite, so only TLS 1.3 handshakes
// succeed. Fails for a client ALPN list holding a name that cannot be sent
// (empty, or longer than 255 bytes), and for settings under which no
// handshake can ever complete: a highest version below the lowest (TLS 1.2
// unless set), or versions and cipher suites that leave no suite this TLS
// library can serve (checked once every setting is applied).
Status applyOptions(const TLSOptions& options, SSL_CTX* ctx, bool server);

// Whether a server's or client's custom text is valid: it reads, and OpenSSL
// takes its settings (a client ALPN list, for example, must be sendable).
// Checked on a scratch context; nothing is reported.
Status checkCustom(std::string_view text, bool server);

}  // namespace qm
