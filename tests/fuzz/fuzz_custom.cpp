// Custom TLS settings text: read into TLSOptions, then applied to a server
// and a client context, as a tunnel's two sides do. Checks that every error
// is one of the two documented texts and that reading is deterministic.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <tuple>

#include "fuzz_support.hpp"
#include "tls/custom.hpp"
#include "tls/openssl_ptr.hpp"

namespace {

auto fields(const qm::TLSOptions& o) {
  return std::tie(o.maxVersion, o.minVersion, o.nextProtos, o.cipherSuites, o.curvePreferences,
                  o.sessionTicketsDisabled, o.dynamicRecordSizingDisabled);
}

void applyTo(const qm::TLSOptions& options, const SSL_METHOD* method, bool server) {
  const qm::SslCtxPtr ctx(SSL_CTX_new(method));
  QM_FUZZ_CHECK(ctx != nullptr);
  // Failure is an allowed outcome (an ALPN name a client cannot send); the
  // point is that any option set reaches OpenSSL safely.
  (void)qm::applyOptions(options, ctx.get(), server);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qm::fuzz::asText(data, size);
  qm::TLSOptions options;
  const qm::Status status = qm::applyCustom(text, options);
  if (!status) {
    const std::string& e = status.error().text;
    QM_FUZZ_CHECK(e.starts_with("Invalid custom setting: \"") ||
                  e.starts_with("Unknown custom setting: \""));
    QM_FUZZ_CHECK(e.ends_with("\""));
  }

  qm::TLSOptions again;
  const qm::Status second = qm::applyCustom(text, again);
  QM_FUZZ_CHECK(second.has_value() == status.has_value());
  QM_FUZZ_CHECK(fields(again) == fields(options));

  applyTo(options, TLS_server_method(), true);
  applyTo(options, TLS_client_method(), false);
  return 0;
}
