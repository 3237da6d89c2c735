#pragma once
// A certificate pool built from a side's CA items.

#include <openssl/x509.h>

#include <span>

#include "console/reporter.hpp"
#include "tls/openssl_ptr.hpp"
#include "tls/settings.hpp"

namespace qm {

// Every certificate of every item, in item order, each one trusted in its own
// right (a chain may end at any of them). An item that adds none is
// reported as a warning naming its file and is passed over. Null only when
// OpenSSL cannot allocate a store.
X509StorePtr buildCaPool(std::span<const PemCaItem> items, const Reporter& reporter);

}  // namespace qm
