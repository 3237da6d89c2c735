// PROXY protocol header parser: the input is the first bytes of a connection,
// read under each of the three accept settings. A header never depends on the
// bytes after it, never reaches past the input, stays within its version's
// bound, and each shorter prefix asks for more without asking past its end;
// claimed addresses written out again read back the same.

#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "proxy/encode.hpp"
#include "proxy/parse.hpp"

namespace {

using namespace qm::proxy;

bool isMapped(const Endpoint& ep) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return ep.family == Family::Inet6 && std::equal(kPrefix, kPrefix + 12, ep.address.begin());
}

void checkHeader(std::string_view input, Accept accept, const Header& h) {
  QM_FUZZ_CHECK(h.length <= input.size());
  QM_FUZZ_CHECK(h.length <= (h.version == Version::V1 ? kMaxV1Length : kMaxV2Length));
  const ParseResult alone = parse(input.substr(0, h.length), accept);
  const auto* same = std::get_if<Header>(&alone);
  QM_FUZZ_CHECK(same != nullptr && same->length == h.length && same->tlvs == h.tlvs &&
                same->source == h.source && same->destination == h.destination);
  const ParseResult shorter = parse(input.substr(0, h.length - 1), accept);
  const auto* more = std::get_if<NeedMore>(&shorter);
  QM_FUZZ_CHECK(more != nullptr && more->atLeast <= h.length);
  // Both IPv4-mapped: written as IPv4, so they read back in the other family.
  if (!h.claimsAddresses() || (isMapped(h.source) && isMapped(h.destination))) return;
  for (const std::string& wire :
       {encodeV1(h.source, h.destination), encodeV2(h.source, h.destination)}) {
    const ParseResult again = parse(wire, Accept::Any);
    const auto* back = std::get_if<Header>(&again);
    QM_FUZZ_CHECK(back != nullptr && back->length == wire.size() && back->source == h.source &&
                  back->destination == h.destination);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qm::fuzz::asText(data, size);
  for (const Accept accept : {Accept::V1, Accept::V2, Accept::Any}) {
    const ParseResult result = parse(input, accept);
    if (const auto* more = std::get_if<NeedMore>(&result)) {
      QM_FUZZ_CHECK(more->atLeast > size);
    } else if (const auto* header = std::get_if<Header>(&result)) {
      checkHeader(input, accept, *header);
    }
  }
  return 0;
}
