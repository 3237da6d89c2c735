#pragma once
// A certificate pool built from a side's `ca_pem` items.

#include <openssl/x509.h>

#include "config/records.hpp"
#include "tls/openssl_ptr.hpp"

namespace qm {

// Every certificate of every item, in item order, each one trusted in its own
// right (a chain may end at any of them). An item that adds none is
// reported as a warning naming its file and is passed over. Null only when
// OpenSSL cannot allocate a store.
X509StorePtr buildCaPool(const List<CertItem>& items, bool mono);

}  // namespace qm
