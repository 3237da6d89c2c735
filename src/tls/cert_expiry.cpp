/*
 * Reads the not-after dates of the certificates in a PEM text, either to list those at or near
 * their end or to find the earliest. Both functions decode the text into blocks and pass over
 * blocks of another type and certificates that OpenSSL cannot parse. Neither reports what it
 * passed over.
 */
#include "tls/cert_expiry.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>

#include "tls/openssl_ptr.hpp"
#include "tls/pem.hpp"

namespace qm {
namespace {

// d2i_X509 advances the pointer it is given, hence the local copy. Null when the body does not
// parse.
X509Ptr parseCertificate(const PemBlock& block) {
  const unsigned char* der = block.body.data();
  return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(block.body.size())));
}

std::string oneLine(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // A memory BIO's data has no terminating NUL, so the size must be passed along.
  return std::string(data, static_cast<size_t>(size));
}

std::string utcText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "an unreadable date";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

std::vector<ExpiringCertificate> expiringCertificates(std::string_view pem, std::time_t now,
                                                      std::chrono::seconds window) {
  std::vector<ExpiringCertificate> out;
  std::time_t horizon = now + static_cast<std::time_t>(window.count());
  for (const PemBlock& block : decodePemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block);
    if (!cert) continue;
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    // X509_cmp_time counts an equal time as earlier: with `now` 1000 and a window of 500, a
    // certificate ending at 1500 is listed, one ending at 1501 is not.
    if (X509_cmp_time(notAfter, &horizon) > 0) continue;
    out.push_back({oneLine(X509_get_subject_name(cert.get())), utcText(notAfter),
                   X509_cmp_time(notAfter, &now) <= 0});
  }
  return out;
}

std::optional<std::time_t> earliestNotAfter(std::string_view pem) {
  std::optional<std::time_t> earliest;
  for (const PemBlock& block : decodePemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseCertificate(block);
    std::tm tm{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) continue;
    // The broken-down time is in UTC; mktime would shift it by the local time zone.
    const std::time_t notAfter = ::timegm(&tm);
    if (!earliest || notAfter < *earliest) earliest = notAfter;
  }
  return earliest;
}

}  // namespace qm
