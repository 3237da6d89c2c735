#include "tls/custom.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>

#include "sys/trim.hpp"
#include "tls/cipher_suites.hpp"
#include "tls/context.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {
namespace {

struct NamedId {
  std::string_view name;
  uint16_t id;
};

constexpr std::array<NamedId, 5> kVersions{{
    {"ssl3.0", 0x0300},
    {"tls1.0", 0x0301},
    {"tls1.1", 0x0302},
    {"tls1.2", 0x0303},
    {"tls1.3", 0x0304},
}};

constexpr std::array<NamedId, 4> kCurves{{
    {"p256", 23},
    {"p384", 24},
    {"p521", 25},
    {"x25519", 29},
}};

template <size_t N>
std::optional<uint16_t> findId(const std::array<NamedId, N>& table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.id;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Splits at every separator, keeping empty pieces: "a,,b" is three pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, start)) {
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::unexpected<Error> invalid(std::string_view what, std::string_view value) {
  return fail("Invalid custom setting: \"" + std::string(what) + ": " + std::string(value) + "\"");
}

Status setVersion(std::string_view value, std::string_view what, std::optional<uint16_t>& out) {
  auto id = findId(kVersions, lower(value));
  if (!id) return invalid(what, value);
  out = *id;
  return {};
}

Status setCipherSuites(std::string_view value, TLSOptions& options) {
  std::vector<uint16_t> ids;
  const std::string lowered = lower(value);
  for (auto entry : split(lowered, ',')) {
    auto id = cipherSuiteId(trimAsciiSpace(entry));
    if (!id) return invalid("cipherSuites", trimAsciiSpace(entry));
    ids.push_back(*id);
  }
  options.cipherSuites = std::move(ids);
  return {};
}

Status setCurves(std::string_view value, TLSOptions& options) {
  std::vector<uint16_t> ids;
  for (auto entry : split(value, ',')) {
    auto id = findId(kCurves, lower(trimAsciiSpace(entry)));
    if (!id) return invalid("CurvePreferences", trimAsciiSpace(entry));
    ids.push_back(*id);
  }
  options.curvePreferences = std::move(ids);
  return {};
}

Status setFlag(std::string_view value, std::string_view what, bool& out) {
  if (value != "true" && value != "false") return invalid(what, value);
  out = value == "true";
  return {};
}

Status applyItem(std::string_view key, std::string_view value, TLSOptions& options) {
  if (key == "maxversion") return setVersion(value, "maxVersion", options.maxVersion);
  if (key == "minversion") return setVersion(value, "minVersion", options.minVersion);
  if (key == "nextprotos") {
    std::vector<std::string> protos;
    for (auto entry : split(value, ',')) protos.emplace_back(trimAsciiSpace(entry));
    options.nextProtos = std::move(protos);
    return {};
  }
  if (key == "ciphersuites") return setCipherSuites(value, options);
  if (key == "curvepreferences") return setCurves(value, options);
  if (key == "sessionticketsdisabled") {
    return setFlag(value, "SessionTicketsDisabled", options.sessionTicketsDisabled);
  }
  if (key == "dynamicrecordsizingdisabled") {
    return setFlag(value, "DynamicRecordSizingDisabled", options.dynamicRecordSizingDisabled);
  }
  return fail("Unknown custom setting: \"" + std::string(key) + "\"");
}

}  // namespace

Status applyCustom(std::string_view text, TLSOptions& options) {
  for (auto item : split(text, ';')) {
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = lower(trimAsciiSpace(item.substr(0, colon)));
    if (auto st = applyItem(key, trimAsciiSpace(item.substr(colon + 1)), options); !st) return st;
  }
  return {};
}

}  // namespace qm

namespace qm {
namespace {

constexpr int kDefaultMinVersion = TLS1_2_VERSION;

// The server's ALPN names, in its own order of preference.
struct ServerProtocols {
  std::vector<std::string> names;
};

// Picks the first of the server's names that the client offers. With no
// overlap the handshake ends with the no_application_protocol alert
// (RFC 7301); a client that offers no ALPN never gets here.
int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* server = static_cast<const ServerProtocols*>(arg);
  for (const auto& name : server->names) {
    for (unsigned int pos = 0; pos < inlen; pos += 1U + in[pos]) {
      const unsigned int len = in[pos];
      if (pos + 1 + len > inlen) break;
      if (len == name.size() && !name.empty() &&
          std::equal(name.begin(), name.end(), in + pos + 1)) {
        *out = in + pos + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Status setServerProtocols(const std::vector<std::string>& names, SSL_CTX* ctx) {
  auto* stored = CtxData<ServerProtocols>::attach(
      ctx, std::make_unique<ServerProtocols>(ServerProtocols{names}));
  if (stored == nullptr) return fail("cannot store the application protocols");
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, stored);
  return {};
}

// The ALPN wire form: each name preceded by its length in one byte.
Status setClientProtocols(const std::vector<std::string>& names, SSL_CTX* ctx) {
  std::string wire;
  for (const auto& name : names) {
    if (name.empty() || name.size() > 255) {
      return fail("invalid application protocol name \"" + name + "\"");
    }
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
  if (SSL_CTX_set_alpn_protos(ctx, bytes, static_cast<unsigned int>(wire.size())) != 0) {
    return fail(takeOpensslError("cannot set the application protocols"));
  }
  return {};
}

// Suites OpenSSL does not offer are dropped by it. When none is left,
// OpenSSL still installs the (TLS 1.3-only) list but reports failure: that is
// the intended outcome, TLS 1.2 and older then have no suite.
void setCipherSuites(const std::vector<uint16_t>& ids, SSL_CTX* ctx, bool server) {
  std::string list;
  for (uint16_t id : ids) {
    if (auto name = opensslCipherName(id)) {
      if (!list.empty()) list += ':';
      list += *name;
    }
  }
  SSL_CTX_set_cipher_list(ctx, list.c_str());
  ERR_clear_error();
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

int curveNid(uint16_t id) {
  switch (id) {
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    default:
      return NID_X25519;
  }
}

// OpenSSL refuses a group list with repeats; dropping the later copies keeps
// the same order of preference.
Status setCurves(const std::vector<uint16_t>& ids, SSL_CTX* ctx, bool server) {
  std::vector<int> nids;
  for (uint16_t id : ids) {
    const int nid = curveNid(id);
    if (std::ranges::find(nids, nid) == nids.end()) nids.push_back(nid);
  }
  if (SSL_CTX_set1_groups(ctx, nids.data(), nids.size()) != 1) {
    return fail(takeOpensslError("cannot set the curve preferences"));
  }
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

Status setVersions(const TLSOptions& options, SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, options.minVersion.value_or(kDefaultMinVersion)) != 1) {
    return fail(takeOpensslError("cannot set the lowest protocol version"));
  }
  if (options.maxVersion && SSL_CTX_set_max_proto_version(ctx, *options.maxVersion) != 1) {
    return fail(takeOpensslError("cannot set the highest protocol version"));
  }
  return {};
}

// Everything the options set, in an order that lets each call see the ones
// before it.
Status applySettings(const TLSOptions& options, SSL_CTX* ctx, bool server) {
  if (auto st = setVersions(options, ctx); !st) return st;
  if (options.cipherSuites) {
    setCipherSuites(*options.cipherSuites, ctx, server);
  } else if (server) {
    // Listeners offer only forward-secret AEAD suites below TLS 1.3 unless told
    // otherwise: the CBC suites of OpenSSL's default list invite LUCKY13-style
    // padding-oracle findings. Backend connections keep the library's list, so
    // older backends still connect.
    SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
  }
  if (options.curvePreferences) {
    if (auto st = setCurves(*options.curvePreferences, ctx, server); !st) return st;
  }
  if (options.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  if (options.nextProtos) {
    return server ? setServerProtocols(*options.nextProtos, ctx)
                  : setClientProtocols(*options.nextProtos, ctx);
  }
  return {};
}

std::string versionName(int id) {
  for (const auto& entry : kVersions) {
    if (entry.id == id) return std::string(entry.name);
  }
  return std::to_string(id);
}

bool hasUsableSuite(SSL_CTX* ctx) {
  SslPtr probe(SSL_new(ctx));
  if (!probe) return true;  // nothing known either way; the handshake will tell
  STACK_OF(SSL_CIPHER)* usable = SSL_get1_supported_ciphers(probe.get());
  const bool any = usable != nullptr && sk_SSL_CIPHER_num(usable) > 0;
  sk_SSL_CIPHER_free(usable);
  ERR_clear_error();
  return any;
}

// Versions and suites under which no handshake can ever complete are an
// error, rather than a listener that starts and then fails every client.
Status checkHandshakePossible(const TLSOptions& options, SSL_CTX* ctx) {
  if (!options.minVersion && !options.maxVersion && !options.cipherSuites) return {};
  const int lowest = options.minVersion.value_or(kDefaultMinVersion);
  const int highest = options.maxVersion.value_or(TLS1_3_VERSION);
  if (highest < lowest) {
    const std::string max = "\"maxVersion: " + versionName(highest) + "\"";
    if (options.minVersion) {
      return fail("Invalid custom setting: \"minVersion: " + versionName(lowest) + "\" is above " +
                  max);
    }
    return fail("Invalid custom setting: the default lowest version " + versionName(lowest) +
                " is above " + max);
  }
  if (hasUsableSuite(ctx)) return {};
  const std::string range = versionName(lowest) + " to " + versionName(highest);
  if (options.cipherSuites) {
    return fail(
        "Invalid custom setting: \"cipherSuites\" holds no suite this TLS library can "
        "serve with the versions allowed (" +
        range + ")");
  }
  return fail("Invalid custom setting: this TLS library can serve none of the versions allowed (" +
              range + ")");
}

}  // namespace

Status applyOptions(const TLSOptions& options, SSL_CTX* ctx, bool server) {
  if (auto st = applySettings(options, ctx, server); !st) return st;
  return checkHandshakePossible(options, ctx);
}

Status checkCustom(std::string_view text, bool server) {
  TLSOptions options;
  if (auto st = applyCustom(text, options); !st) return st;
  SslCtxPtr scratch(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!scratch) return {};
  return applyOptions(options, scratch.get(), server);
}

}  // namespace qm
