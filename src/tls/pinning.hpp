#pragma once
// The pinned certificate check: a peer is accepted only when one of the
// certificates it sent is, byte for byte, one of the PEM blocks of a side's
// trusted PEM texts. Also the peer-certificate callback that runs OpenSSL's own
// chain verification (where the policy wants it) and then the pinned check.

#include <openssl/ssl.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/error.hpp"
#include "tls/settings.hpp"

namespace qm {

inline constexpr std::string_view kClientCheckRejected = "Failed to verify client certificate";
inline constexpr std::string_view kServerCheckRejected = "Failed to verify server certificate";

// Compares the DER bytes of every peer certificate (leaf first, then its
// chain) with every PEM block, whatever its type label, of `pems`. The texts
// are decoded anew at each call. No certificate, or no text, means
// rejection with `rejectText`.
Status pinnedCheck(std::span<const std::vector<unsigned char>> peerDer,
                   std::span<const std::string> pems, std::string_view rejectText);

// How a context treats the certificates its peer sends, once it asked for them.
struct PeerCheck {
  bool verifyChain = true;  // OpenSSL's chain verification against the context's store
  bool pinned = false;      // then the pinned check over `pems`
  std::vector<std::string> pems;
  std::string rejectText;
};

// The items' texts, for a check the context keeps.
std::vector<std::string> pemTexts(std::span<const PemCaItem> items);

// Installs `check` as the context's certificate verification. The pinned
// check sees the peer's own certificate and the sent certificates that
// issued it (signatures checked): an unrelated certificate appended to the
// list proves nothing about the peer and is not looked at. The context keeps
// the check, texts included. The verify mode (whether certificates are asked
// for at all) is left to the caller.
Status installPeerCheck(SSL_CTX* ctx, PeerCheck check);

// After a failed handshake on a connection of such a context: the pinned
// check's text when it rejected the peer, OpenSSL's text when the chain did
// not verify, or empty when certificate checking was not the cause.
std::string peerCheckFailure(const SSL* ssl);

// Whether the peer's certificate failed for a pin that does not match it.
bool peerPinRejected(const SSL* ssl);

// On an established connection with a peer certificate: whether a check of
// its context's (chain verification or the pinned check) passed it. A context
// that only asks for a certificate accepts it unchecked.
bool peerCertificateChecked(const SSL* ssl);

}  // namespace qm
