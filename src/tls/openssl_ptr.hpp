#pragma once
// Owning smart pointers for OpenSSL objects: each alias frees the object with
// its own free function.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace qm {

template <auto FreeFn>
struct OpensslDeleter {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};

template <class T, auto FreeFn>
using OpensslPtr = std::unique_ptr<T, OpensslDeleter<FreeFn>>;

using X509Ptr = OpensslPtr<X509, X509_free>;
using EvpPkeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using SslCtxPtr = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpensslPtr<SSL, SSL_free>;
using X509StorePtr = OpensslPtr<X509_STORE, X509_STORE_free>;
using BioPtr = OpensslPtr<BIO, BIO_free_all>;
using EvpCipherPtr = OpensslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using EvpCipherCtxPtr = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMdPtr = OpensslPtr<EVP_MD, EVP_MD_free>;

// Shared ownership of a whole context, for example a server SSL_CTX that all
// connections of a tunnel use.
inline std::shared_ptr<SSL_CTX> shareSslCtx(SslCtxPtr ctx) {
  return {ctx.release(), SSL_CTX_free};
}

// One more owner of the same object (its reference count is raised).
inline X509Ptr share(X509* x) {
  if (x != nullptr) X509_up_ref(x);
  return X509Ptr(x);
}
inline EvpPkeyPtr share(EVP_PKEY* k) {
  if (k != nullptr) EVP_PKEY_up_ref(k);
  return EvpPkeyPtr(k);
}

}  // namespace qm
