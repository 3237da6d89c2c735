// Pinned certificate check: the input is cut at NUL bytes; the first byte
// says how many of the parts are peer certificates (DER), the other parts are
// trusted PEM texts. The check must accept exactly when some PEM block of
// some text decodes to the bytes of some peer certificate.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tls/pem.hpp"
#include "tls/pinning.hpp"

namespace {

using Der = std::vector<unsigned char>;

bool anyBlockMatches(const std::vector<Der>& peer, const std::vector<std::string>& pems) {
  for (const auto& pem : pems) {
    for (const qm::PemBlock& block : qm::decodePemBlocks(pem)) {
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
  std::vector<std::string> pems;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i < peerCount) {
      peer.emplace_back(parts[i].begin(), parts[i].end());
    } else {
      pems.emplace_back(parts[i]);
    }
  }

  const qm::Status status = qm::pinnedCheck(peer, pems, qm::kClientCheckRejected);
  QM_FUZZ_CHECK(status.has_value() == anyBlockMatches(peer, pems));
  if (!status) QM_FUZZ_CHECK(status.error().text == qm::kClientCheckRejected);
  return 0;
}
