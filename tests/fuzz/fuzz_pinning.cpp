// Pinned certificate check: the input is cut at NUL bytes; the first byte
// says how many of the parts are peer certificates (DER), the other parts are
// the texts of CA items. The check must accept exactly when some PEM block of
// some item decodes to the bytes of some peer certificate.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tls/pem.hpp"
#include "tls/pinning.hpp"

namespace {

using Der = std::vector<unsigned char>;

bool anyBlockMatches(const std::vector<Der>& peer, const qm::List<qm::CertItem>& items) {
  for (const auto& item : items) {
    for (const qm::PemBlock& block : qm::decodePemBlocks(item.CertPem)) {
      for (const Der& der : peer) {
        if (block.body == der) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t peerCount = data[0] % 4;
  const auto parts = qm::fuzz::splitInput(qm::fuzz::asText(data + 1, size - 1), '\0', 8);

  std::vector<Der> peer;
  qm::List<qm::CertItem> items;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i < peerCount) {
      peer.emplace_back(parts[i].begin(), parts[i].end());
    } else {
      items.push_back(qm::CertItem{"ca" + std::to_string(i), parts[i]});
    }
  }

  const qm::Status status = qm::pinnedCheck(peer, items, qm::kClientCheckRejected);
  QM_FUZZ_CHECK(status.has_value() == anyBlockMatches(peer, items));
  if (!status) QM_FUZZ_CHECK(status.error().text == qm::kClientCheckRejected);
  return 0;
}
