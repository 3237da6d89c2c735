#include "tls/client_context.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/messages.hpp"
#include "tls/ca_pool.hpp"
#include "tls/cert_select.hpp"
#include "tls/custom.hpp"
#include "tls/keypair.hpp"
#include "tls/pinning.hpp"
#include "tls/system_roots.hpp"

namespace qm {
namespace {

bool skipsVerification(const TCPConnect& connect) {
  return connect.ServerVerify == "skip";
}

Status loadCertificates(SSL_CTX* ctx, const Tunnel& tunnel, bool mono) {
  std::vector<TLSCertificate> certs;
  int position = 0;
  for (const auto& pair : tunnel.Connect.Certs) {
    auto cert = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
    if (cert) {
      if (auto usable = checkUsable(ctx, *cert); !usable) cert = std::unexpected(usable.error());
    }
    if (!CheckError(cert, false, kWarning, mono,
                    "Failed to load client certificate and private key: %s - %d.",
                    {tunnel.Name(), position})) {
      certs.push_back(std::move(*cert));
    }
    ++position;
  }
  if (certs.empty()) return {};
  return installCertificates(ctx, std::move(certs), false);
}

Status installVerification(SSL_CTX* ctx, const TCPConnect& connect, bool mono) {
  if (!connect.CACerts.empty()) {
    X509StorePtr store = buildCaPool(connect.CADatas, mono);
    if (!store) return fail(takeOpensslError("cannot create the root CA pool"));
    SSL_CTX_set_cert_store(ctx, store.release());
  } else if (auto st = useSystemRoots(ctx); !st) {
    return st;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return installPeerCheck(ctx, PeerCheck{true, connect.ServerVerify == "cert", connect.CADatas,
                                         std::string(kServerCheckRejected)});
}

bool applyConnectCustom(const Tunnel& tunnel, SSL_CTX* ctx, bool mono) {
  constexpr std::string_view kInvalid = "Tunnel %s connect settings is invalid.";
  TLSOptions options;
  // The dial goes ahead with whatever was applied before the failing item.
  CheckError(applyCustom(tunnel.Connect.Custom, options), false, kWarning, mono, kInvalid,
             {tunnel.Name()});
  CheckError(applyOptions(options, ctx, false), false, kWarning, mono, kInvalid,
             {tunnel.Name()});
  return !options.dynamicRecordSizingDisabled;
}

bool isIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TLSContext buildClientContext(const Tunnel& tunnel, bool mono) {
  const TCPConnect& connect = tunnel.Connect;
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {};
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (auto st = loadCertificates(ctx.get(), tunnel, mono); !st) return {};
  if (!skipsVerification(connect)) {
    if (auto st = installVerification(ctx.get(), connect, mono); !st) return {};
  }
  const bool dynamicRecordSizing = applyConnectCustom(tunnel, ctx.get(), mono);
  return TLSContext{shareSslCtx(std::move(ctx)), dynamicRecordSizing};
}

Status prepareClientSsl(SSL* ssl, const TCPConnect& connect) {
  const std::string& name = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
  const bool verify = !skipsVerification(connect);
  if (isIpAddress(name)) {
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
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return fail(takeOpensslError("cannot set the server name to verify"));
  }
  return {};
}

}  // namespace qm
