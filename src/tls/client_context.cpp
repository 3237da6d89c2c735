/*
 * Prepares the client side of TLS in two stages. buildClientContext sets up what belongs to the
 * context: client certificates, trust roots with the peer check, then the custom options.
 * prepareClientSsl then adds to each SSL the server name to send and to verify, so it must run
 * before the handshake. Bad certificate pairs and custom items only cause warnings, while a
 * failure to install certificates or verification yields an empty TLSContext.
 */
#include "tls/client_context.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "tls/ca_pool.hpp"
#include "tls/cert_select.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl_error.hpp"
#include "tls/pinning.hpp"
#include "tls/system_roots.hpp"

namespace qm {
namespace {

Status loadCertificates(SSL_CTX* ctx, const ClientSettings& settings, const Reporter& reporter) {
  std::vector<TLSCertificate> certs;
  int position = 0;
  for (const auto& pair : settings.certs) {
    auto cert = X509KeyPair(pair.certPem, pair.keyPem, pair.passphrase);
    if (cert) {
      // A pair that parses but that this context refuses becomes an error here, so both cases
      // share the warning below.
      if (auto usable = checkUsable(ctx, *cert); !usable) cert = std::unexpected(usable.error());
    }
    if (!reporter.warnIf(cert, "Failed to load client certificate and private key: %s - %d.",
                         {settings.tunnelName, position})) {
      certs.push_back(std::move(*cert));
    }
    // Counts failed pairs too, so the number in a warning is the pair's zero-based place in the
    // settings: if pair 0 fails, a failure of the next one is still reported as 1.
    ++position;
  }
  // Having no usable pair is not an error; the connection then goes ahead without a client
  // certificate.
  if (certs.empty()) return {};
  return installCertificates(ctx, std::move(certs), false);
}

Status installVerification(SSL_CTX* ctx, const ClientSettings& settings, const Reporter& reporter) {
  if (!settings.systemRoots) {
    X509StorePtr store = buildCaPool(settings.caItems, reporter);
    if (!store) return fail(takeOpensslError("cannot create the root CA pool"));
    // The context takes ownership of the store, hence release().
    SSL_CTX_set_cert_store(ctx, store.release());
  } else if (auto st = useSystemRoots(ctx); !st) {
    return st;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The CA items' texts go to the peer check whichever source of roots was chosen.
  return installPeerCheck(ctx, PeerCheck{true, settings.pinServer, pemTexts(settings.caItems),
                                         std::string(kServerCheckRejected)});
}

bool applyConnectCustom(const ClientSettings& settings, SSL_CTX* ctx, const Reporter& reporter) {
  TLSOptions options;
  // The dial goes ahead with whatever was applied before the failing item.
  reporter.warnIf(applyCustom(settings.custom, options), kConnectCustomInvalid,
                  {settings.tunnelName});
  reporter.warnIf(applyOptions(options, ctx, false), kConnectCustomInvalid, {settings.tunnelName});
  return !options.dynamicRecordSizingDisabled;
}

// The buffer has the size of an IPv6 address, so it holds either result; only the return value
// matters.
bool isIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TLSContext buildClientContext(const ClientSettings& settings, const Reporter& reporter) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {};
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (auto st = loadCertificates(ctx.get(), settings, reporter); !st) return {};
  if (settings.verifyServer) {
    // Giving up here keeps a connection that asked for verification from going out without it.
    if (auto st = installVerification(ctx.get(), settings, reporter); !st) return {};
  }
  const bool dynamicRecordSizing = applyConnectCustom(settings, ctx.get(), reporter);
  return TLSContext{shareSslCtx(std::move(ctx)), dynamicRecordSizing};
}

Status prepareClientSsl(SSL* ssl, const ClientSettings& settings) {
  const std::string name(settings.serverName);
  const bool verify = settings.verifyServer;
  if (isIpAddress(name)) {
    // An address is matched against the certificate's IP entries, not its DNS names. It is not
    // sent as SNI, which carries host names only.
    if (verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return fail(takeOpensslError("cannot set the server address to verify"));
    }
    return {};
  }
  if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return fail(takeOpensslError("cannot set the server name"));
  }
  if (!verify) return {};
  // Without a name any certificate from a trusted CA would pass.
  if (name.empty()) return fail("no server name to verify the server certificate against");
  // Refuses wildcards that cover part of a label, such as "www*.example.com"; "*.example.com"
  // still matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return fail(takeOpensslError("cannot set the server name to verify"));
  }
  return {};
}

}  // namespace qm
