#include "tls/ca_pool.hpp"

#include "tls/pem.hpp"

namespace qm {

X509StorePtr buildCaPool(std::span<const PemCaItem> items, const Reporter& reporter) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  // Every listed certificate is a trust anchor, also one that is not
  // self-signed: listing a peer's own certificate is how it is pinned.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& item : items) {
    if (addCertificatesToStore(store.get(), item.pem) == 0) {
      reporter.warn("Falied to load CA certificate file: %s.", {item.file});
    }
  }
  return store;
}

}  // namespace qm
