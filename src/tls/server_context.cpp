#include "tls/server_context.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "console/messages.hpp"
#include "tls/ca_pool.hpp"
#include "tls/cert_select.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"
#include "tls/pinning.hpp"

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
ClientAuthPolicy clientAuthPolicy(std::string keyword) {
  std::ranges::transform(keyword, keyword.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (keyword == "request") return {SSL_VERIFY_PEER, false};
  if (keyword == "any") return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false};
  if (keyword == "optional") return {SSL_VERIFY_PEER, true};
  if (keyword == "required") return {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true};
  return {};
}

std::vector<TLSCertificate> loadCertificates(SSL_CTX* ctx, const TCPListen& listen, bool mono) {
  std::vector<TLSCertificate> certs;
  for (const auto& pair : listen.Certs) {
    auto cert = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (cert) {
      if (auto usable = checkUsable(ctx, *cert); !usable) cert = std::unexpected(usable.error());
    }
    if (CheckError(cert, false, kWarning, mono, "Failed to load server certificate: %s.",
                   {pair.CertFile})) {
      continue;
    }
    certs.push_back(std::move(*cert));
  }
  return certs;
}

// The client CA pool verifies client certificates, and its subjects are the
// CA names sent in the certificate request.
Status installClientCaPool(SSL_CTX* ctx, const List<CertItem>& items, bool mono) {
  X509StorePtr store = buildCaPool(items, mono);
  if (!store) return fail(takeOpensslError("cannot create the client CA pool"));
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; names != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    X509_NAME* name = cert != nullptr ? X509_NAME_dup(X509_get_subject_name(cert)) : nullptr;
    if (name != nullptr && sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
  }
  if (names == nullptr) return fail("cannot create the client CA name list");
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_cert_store(ctx, store.release());
  return {};
}

Status installClientAuth(SSL_CTX* ctx, const TCPListen& listen) {
  const ClientAuthPolicy policy = clientAuthPolicy(listen.ClientAuth);
  if (policy.mode == SSL_VERIFY_NONE) return {};
  PeerCheck check{policy.verifyChain, listen.ClientVerify == "cert", listen.CADatas,
                  std::string(kClientCheckRejected)};
  // OpenSSL calls no verification at all for a client that sends no
  // certificate; the pinned check rejects such a client, so require one.
  const int mode = check.pinned ? policy.mode | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : policy.mode;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  return installPeerCheck(ctx, std::move(check));
}

void applyListenCustom(const Tunnel& tunnel, SSL_CTX* ctx, TLSOptions& options, bool mono) {
  constexpr std::string_view kInvalid = "Tunnel %s listen settings is invalid.";
  CheckError(applyCustom(tunnel.Listen.Custom, options), true, kExitConfigInvalid, mono, kInvalid,
             {tunnel.Name()});
  CheckError(applyOptions(options, ctx, true), true, kExitConfigInvalid, mono, kInvalid,
             {tunnel.Name()});
}

}  // namespace

Result<TLSContext> buildServerContext(const Tunnel& tunnel, bool mono) {
  const TCPListen& listen = tunnel.Listen;
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(takeOpensslError("cannot create a TLS server context"));
  // A client may not start a new handshake in the middle of a relay.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  std::vector<TLSCertificate> certs = loadCertificates(ctx.get(), listen, mono);
  if (auto st = installClientAuth(ctx.get(), listen); !st) return std::unexpected(st.error());
  if (!listen.CADatas.empty()) {
    if (auto st = installClientCaPool(ctx.get(), listen.CADatas, mono); !st) {
      return std::unexpected(st.error());
    }
  }
  TLSOptions options;
  applyListenCustom(tunnel, ctx.get(), options, mono);
  if (certs.empty()) return fail("no server certificate is set");
  if (auto st = installCertificates(ctx.get(), std::move(certs), true); !st) {
    return std::unexpected(st.error());
  }
  const auto* sid = reinterpret_cast<const unsigned char*>(kSessionContext.data());
  SSL_CTX_set_session_id_context(ctx.get(), sid, kSessionContext.size());
  return TLSContext{shareSslCtx(std::move(ctx)), !options.dynamicRecordSizingDisabled};
}

void checkConnectCustom(const Tunnel& tunnel, bool mono) {
  if (!tunnel.Connect.ConnectTLS) return;
  constexpr std::string_view kInvalid = "Tunnel %s connect settings is invalid.";
  TLSOptions options;
  CheckError(applyCustom(tunnel.Connect.Custom, options), true, kExitConfigInvalid, mono, kInvalid,
             {tunnel.Name()});
  // Also what OpenSSL itself refuses, such as an ALPN name it cannot send.
  SslCtxPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (scratch) {
    CheckError(applyOptions(options, scratch.get(), false), true, kExitConfigInvalid, mono,
               kInvalid, {tunnel.Name()});
  }
}

}  // namespace qm
