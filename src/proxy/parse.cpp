#include "proxy/parse.hpp"

#include "proxy/parse_versions.hpp"

namespace qm::proxy {

ParseResult parse(std::string_view bytes, Accept accept) {
  if (bytes.empty()) {
    return NeedMore{accept == Accept::V2 ? kV2FixedLength : kV1MinLength};
  }
  // The two versions differ in their first byte already.
  if (bytes.front() == kV2Signature.front()) {
    if (accept == Accept::V1) return Bad{"version 2 header where version 1 is expected"};
    return parseV2(bytes);
  }
  if (accept == Accept::V2) return Bad{"not a PROXY protocol version 2 header"};
  return parseV1(bytes);
}

}  // namespace qm::proxy
