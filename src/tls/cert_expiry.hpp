#pragma once
// Certificates that have run out, or soon will: what a configuration check
// warns about before a renewal is missed.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ExpiringCertificate {
  std::string subject;   // one line, as in "CN=example.com,O=Example"
  std::string notAfter;  // "YYYY-MM-DD HH:MM:SS UTC"
  bool expired = false;  // already at `now`, rather than within the window
};

// The certificates of the PEM text that have expired at `now` or expire
// within `window` after it, in text order. Blocks that are not certificates
// are passed over.
std::vector<ExpiringCertificate> expiringCertificates(std::string_view pem, std::time_t now,
                                                      std::chrono::seconds window);

}  // namespace qm
