/*
 * Assembles a listen side's SSL_CTX in one pass: load the key pairs, set the client-certificate
 * policy and CA pool, apply the custom settings, then install the certificates and any shared
 * ticket keys. A key pair that fails to load costs only a warning, while a failure in a later step
 * ends the build. Until the last line a single SslCtxPtr owns the context, so an early return
 * frees it; the finished context is then handed over to shared ownership.
 */
#include "tls/server_context.hpp"

#include <string>
#include <vector>

#include "tls/ca_pool.hpp"
#include "tls/cert_select.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl_error.hpp"
#include "tls/pinning.hpp"
#include "tls/ticket_keys.hpp"

namespace qm {
namespace {

// Sessions are only ever resumed on the context that made them.
constexpr std::string_view kSessionContext = "quillmere";

struct ClientAuthPolicy {
  int mode = SSL_VERIFY_NONE;
  bool verifyChain = false;
};

// request: asked for, not required, not verified; any: required, not
// verified; optional: verified when sent; required: required and verified.
ClientAuthPolicy clientAuthPolicy(ClientAuth auth) {
  switch (auth) {
    case ClientAuth::Request:
      return {SSL_VERIFY_PEER, false};
    case ClientAuth::Any:
      return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false};
    case ClientAuth::Optional:
      return {SSL_VERIFY_PEER, true};
    case ClientAuth::Required:
      return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true};
    case ClientAuth::None:
      // None gives the default policy, whose SSL_VERIFY_NONE makes installClientAuth return
      // without installing a check.
      break;
  }
  return {};
}

std::vector<TLSCertificate> loadCertificates(SSL_CTX* ctx, const ServerSettings& settings,
                                             const Reporter& reporter) {
  std::vector<TLSCertificate> certs;
  for (const auto& pair : settings.certs) {
    auto cert = X509KeyPair(pair.certPem, pair.keyPem, pair.passphrase);
    if (cert) {
      // A pair that parses but does not suit the context has its error moved into `cert`, so that
      // one warning below serves both kinds of failure. With three pairs of which one fails, two
      // are returned.
      if (auto usable = checkUsable(ctx, *cert); !usable) cert = std::unexpected(usable.error());
    }
    if (reporter.warnIf(cert, "Failed to load server certificate: %s.", {pair.certFile})) {
      continue;
    }
    certs.push_back(std::move(*cert));
  }
  return certs;
}

// The client CA pool verifies client certificates, and its subjects are the
// CA names sent in the certificate request.
Status installClientCaPool(SSL_CTX* ctx, std::span<const PemCaItem> items,
                           const Reporter& reporter) {
  X509StorePtr store = buildCaPool(items, reporter);
  if (!store) return fail(takeOpensslError("cannot create the client CA pool"));
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  // A store can also hold objects that are not certificates; for those X509_OBJECT_get0_X509 gives
  // null and they add no name. The certificates stay the store's, so each subject is duplicated
  // for the list, which owns its names. A name that could not be pushed still belongs to this loop
  // and is freed here.
  for (int i = 0; names != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    X509_NAME* name = cert != nullptr ? X509_NAME_dup(X509_get_subject_name(cert)) : nullptr;
    if (name != nullptr && sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
  }
  if (names == nullptr) return fail("cannot create the client CA name list");
  // The context takes ownership of both the list and the store, so neither may be freed here
  // afterwards; release() gives the store up.
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_cert_store(ctx, store.release());
  return {};
}

Status installClientAuth(SSL_CTX* ctx, const ServerSettings& settings) {
  const ClientAuthPolicy policy = clientAuthPolicy(settings.clientAuth);
  if (policy.mode == SSL_VERIFY_NONE) return {};
  PeerCheck check{policy.verifyChain, settings.pinClients, pemTexts(settings.caItems),
                  std::string(kClientCheckRejected)};
  // OpenSSL calls no verification at all for a client that sends no
  // certificate; the pinned check rejects such a client, so require one.
  const int mode = check.pinned ? policy.mode | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : policy.mode;
  // For example, Request with pinned clients goes from SSL_VERIFY_PEER to SSL_VERIFY_PEER plus
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT, with verifyChain still false. No per-certificate callback is
  // given, since the check installed next takes over the whole verification.
  SSL_CTX_set_verify(ctx, mode, nullptr);
  return installPeerCheck(ctx, std::move(check));
}

Status applyListenCustom(std::string_view text, SSL_CTX* ctx, TLSOptions& options) {
  // The text is parsed into `options` before the context is touched; the caller reads `options`
  // again for the record sizing flag.
  if (auto st = applyCustom(text, options); !st) return st;
  return applyOptions(options, ctx, true);
}

}  // namespace

Result<TLSContext> buildServerContext(const ServerSettings& settings, const Reporter& reporter) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(takeOpensslError("cannot create a TLS server context"));
  // A client may not start a new handshake in the middle of a relay.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  std::vector<TLSCertificate> certs = loadCertificates(ctx.get(), settings, reporter);
  if (auto st = installClientAuth(ctx.get(), settings); !st) return std::unexpected(st.error());
  if (!settings.caItems.empty()) {
    if (auto st = installClientCaPool(ctx.get(), settings.caItems, reporter); !st) {
      return std::unexpected(st.error());
    }
  }
  TLSOptions options;
  if (auto st = applyListenCustom(settings.custom, ctx.get(), options); !st) {
    return std::unexpected(st.error());
  }
  // Empty when no pair was configured or when none of them could be used.
  if (certs.empty()) return fail("no server certificate is set");
  if (auto st = installCertificates(ctx.get(), std::move(certs), true); !st) {
    return std::unexpected(st.error());
  }
  // The file name decides, not the key text: a named file whose text is empty still goes to the
  // parser.
  if (!settings.ticketKeysFile.empty()) {
    auto keys = parseTicketKeys(settings.ticketKeys, std::string(settings.ticketKeysFile));
    if (!keys) return std::unexpected(keys.error());
    if (auto st = useTicketKeys(ctx.get(), std::move(*keys)); !st) {
      return std::unexpected(st.error());
    }
  }
  const auto* sid = reinterpret_cast<const unsigned char*>(kSessionContext.data());
  // When client certificates are requested, OpenSSL does not resume sessions on a server context
  // that has no session id context. The name's 9 bytes fit the limit of 32.
  SSL_CTX_set_session_id_context(ctx.get(), sid, kSessionContext.size());
  return TLSContext{shareSslCtx(std::move(ctx)), !options.dynamicRecordSizingDisabled};
}

}  // namespace qm
