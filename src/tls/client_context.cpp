#include "tls/client_context.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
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
                    {tunnelDisplayName(tunnel), position})) {
      certs.push_back(std::move(*cert));
    }
    ++position;
  }
  if (certs.empty()) return {};
  return installCertificates(ctx, std::move(certs), false);
}

// A file name as written by c_rehash / openssl rehash: 8 hex digits, ".", a digit.
bool isHashLink(const char* name) {
  if (std::strlen(name) < 10 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i) {
    if (std::strchr("0123456789abcdef", name[i]) == nullptr) return false;
  }
  return name[9] >= '0' && name[9] <= '9';
}

bool hasHashLinks(const char* dir) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir));
  if (!d) return false;
  while (const dirent* entry = readdir(d.get())) {
    if (isHashLink(entry->d_name)) return true;
  }
  return false;
}

// The system's roots. Reading the whole bundle file costs tens of
// milliseconds per context; where the default directory is hashed (the
// usual layout) looking certificates up there on demand finds the same roots
// at a fraction of that. Elsewhere, or when the environment names other
// locations, OpenSSL's own default locations are used as they are.
Status useSystemRoots(SSL_CTX* ctx) {
  const char* dir = X509_get_default_cert_dir();
  const bool envSet = std::getenv(X509_get_default_cert_file_env()) != nullptr ||
                      std::getenv(X509_get_default_cert_dir_env()) != nullptr;
  if (envSet || !hasHashLinks(dir)) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail(takeOpensslError("cannot load the system root certificates"));
    }
    return {};
  }
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM) != 1) {
    return fail(takeOpensslError("cannot use the system root certificates"));
  }
  return {};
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
             {tunnelDisplayName(tunnel)});
  CheckError(applyOptions(options, ctx, false), false, kWarning, mono, kInvalid,
             {tunnelDisplayName(tunnel)});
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
