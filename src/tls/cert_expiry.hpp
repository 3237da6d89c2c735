#pragma once
// Certificates that have run out, or soon will: what a configuration check
// warns about before a renewal is missed.

#include <chrono>
#include <ctime>
#include <optional>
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

// The earliest not-after time among the certificates of the PEM text, as a
// Unix time: when something in the file runs out. nullopt when it holds no
// readable certificate.
std::optional<std::time_t> earliestNotAfter(std::string_view pem);

}  // namespace qm
