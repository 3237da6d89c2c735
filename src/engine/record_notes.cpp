/*
 * Writes each stage of a connection into its record as it happens. The failure notes set who ended
 * it, the reason and the error's text; the others stamp the time and add what is then known, the
 * TLS facts or the backend's address. A note leaves the fields it does not set as they were.
 */
#include "engine/record_notes.hpp"

#include "engine/coro.hpp"
#include "proxy/address_text.hpp"
#include "tls/handshake_report.hpp"

namespace qm {
namespace {

// Decides between CertificateRefused and HandshakeFailed as the reason; a value not listed here
// counts as a plain handshake failure.
bool certificateFailure(HandshakeFailure failure) {
  switch (failure) {
    case HandshakeFailure::CertificateMissing:
    case HandshakeFailure::CertificateRejected:
    case HandshakeFailure::CertificateExpired:
    case HandshakeFailure::PinMismatch:
      return true;
    default:
      return false;
  }
}

// The C library writes an IPv4 address with sprintf, which costs more
// than the rest of a log line; this is the same text.
std::string ipv4Text(const asio::ip::address_v4& address) {
  std::string text;
  for (const unsigned char byte : address.to_bytes()) {
    if (!text.empty()) text += '.';
    if (byte >= 100) text += static_cast<char>('0' + byte / 100);
    // The test is on the whole byte, not on the digit, so an inner zero is kept: 105 gives 1, 0,
    // 5, while 7 gives only 7.
    if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
    text += static_cast<char>('0' + byte % 10);
  }
  return text;
}

}  // namespace

PeerAddress peerAddressOf(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return {address.is_v4() ? ipv4Text(address.to_v4()) : address.to_string(), endpoint.port()};
}

PeerAddress peerAddressOf(const proxy::Endpoint& endpoint) {
  return {proxy::addressText(endpoint), endpoint.port};
}

void noteHeaderRefused(ConnectionRecord& record, const Error& error, bool timedOut) {
  record.endedBy = timedOut ? EndedBy::TimeLimit : EndedBy::Client;
  record.reason = EndReason::ProxyHeaderRefused;
  record.detail = error.text;
}

void noteHandshakeFailed(ConnectionRecord& record, TlsStream& client, const Error& error,
                         bool timedOut) {
  // Once time ran out the TLS session's own error is not consulted, so a timeout is recorded as
  // HandshakeFailed, never as CertificateRefused.
  const HandshakeFailure failure =
      timedOut ? HandshakeFailure::Timeout
               : classifyHandshakeFailure(client.ssl(), client.failureReason());
  record.endedBy = timedOut ? EndedBy::TimeLimit : EndedBy::Client;
  record.reason =
      certificateFailure(failure) ? EndReason::CertificateRefused : EndReason::HandshakeFailed;
  record.handshakeFailure = failure;
  record.detail = error.text;
  record.alert = sentAlert(client.ssl());
}

void noteOpened(ConnectionRecord& record, TlsStream& client) {
  record.opened = Clock::now();
  record.tls = sessionFactsOf(client.ssl());
}

void noteOpened(ConnectionRecord& record, const asio::ip::tcp::socket& /*client*/) {
  record.opened = Clock::now();
}

void noteDialFailed(ConnectionRecord& record, const Error& error) {
  record.endedBy = EndedBy::Backend;
  record.reason = EndReason::DialFailed;
  record.detail = error.text;
}

void noteDialled(ConnectionRecord& record, const asio::ip::tcp::socket& backend) {
  record.dialled = Clock::now();
  std::error_code ec;
  record.backend = peerAddressOf(backend.remote_endpoint(ec));
}

}  // namespace qm
