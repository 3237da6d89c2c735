// Configuration JSON decoder, in both forms. Whatever decodes must survive
// the encoder: decoding the encoded record gives the same record, and
// encoding that again gives the same text (the daemon process relies on this
// to receive exactly the configuration its launching process loaded).

#include "config/json_read.hpp"
#include "config/json_write.hpp"
#include "fuzz_support.hpp"

namespace {

void roundTrip(std::string_view text, qm::Form form) {
  qm::Config config;
  if (!qm::decodeConfig(text, config, form)) return;
  for (std::string_view indent : {"", " "}) {
    const std::string encoded = qm::encodeConfig(config, form, indent);
    qm::Config again;
    QM_FUZZ_CHECK(qm::decodeConfig(encoded, again, form).has_value());
    QM_FUZZ_CHECK(again == config);
    QM_FUZZ_CHECK(qm::encodeConfig(again, form, indent) == encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qm::fuzz::asText(data, size);
  roundTrip(text, qm::Form::Full);
  roundTrip(text, qm::Form::Display);
  return 0;
}
