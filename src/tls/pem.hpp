#pragma once
// PEM blocks (RFC 7468, with the RFC 1421 headers of the legacy encrypted
// form): decoding of every block in a text, encoding of one block, and the
// loading of CERTIFICATE blocks into a certificate store.

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct PemBlock {
  std::string type;  // the label of the BEGIN line, e.g. "CERTIFICATE"
  // "Name: value" lines between the BEGIN line and the first empty line, in
  // file order; continuation lines are joined to their header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> body;  // the decoded base64 contents (DER)

  // The value of the first header with this name (case-sensitive), or null.
  const std::string* header(std::string_view name) const;
};

// Every well-formed block of the text, in order. Text before, between and
// after blocks is skipped, and so is a block that is malformed (no matching
// END line, bad base64).
std::vector<PemBlock> decodePemBlocks(std::string_view text);

// The first well-formed block of the text, if any; what follows it is not
// looked at.
std::optional<PemBlock> firstPemBlock(std::string_view text);

// The block as PEM text: BEGIN line, headers and an empty line when there are
// headers, base64 in lines of 64 characters, END line, each line ended by "\n".
std::string encodePem(const PemBlock& block);

// Adds every block of type CERTIFICATE without headers that parses as an
// X.509 certificate to the store; other blocks and unparsable certificates
// are passed over. Returns how many certificates were taken.
int addCertificatesToStore(X509_STORE* store, std::string_view pem);

}  // namespace qm
