#pragma once
// One connection's life as the connection log and the counters see it. The
// connection's task fills the record in as it goes (addresses, handshake,
// dial, bytes) and hands it, once, to the tunnel's event sink when the
// connection ends. A tunnel with neither log nor counters has no sink, and
// its connections keep no record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/handshake_report.hpp"

namespace qm {

// Who ended a connection.
enum class EndedBy : uint8_t {
  Client,     // the client left, or its opening or handshake failed
  Backend,    // the backend left, or could not be dialled
  TimeLimit,  // a time limit of the tunnel cut it
  Stop,       // the daemon's stop cut it
};

// Why it ended.
enum class EndReason : uint8_t {
  Clean,               // both directions ended with a clean end of stream
  Reset,               // a reset, a failed write or a TLS session cut short
  ProxyHeaderRefused,  // a missing, malformed or oversized PROXY header
  HandshakeFailed,     // the client's TLS handshake failed
  CertificateRefused,  // the client's certificate failed our checks (or was missing)
  DialFailed,          // the backend could not be reached (or its handshake failed)
};

struct PeerAddress {
  std::string address;  // numeric, without brackets
  uint16_t port = 0;
};

struct ConnectionRecord {
  using Clock = std::chrono::steady_clock;

  uint64_t id = 0;  // unique within the process
  Clock::time_point accepted;
  std::optional<Clock::time_point> opened;   // the client's header and handshake done
  std::optional<Clock::time_point> dialled;  // the backend connection made

  PeerAddress client;  // the claimed address when a PROXY header claimed one
  PeerAddress listener;
  std::optional<PeerAddress> backend;

  std::optional<SessionFacts> tls;  // on a TLS listener, once the handshake is done

  uint64_t bytesUp = 0;    // client to backend
  uint64_t bytesDown = 0;  // backend to client

  EndedBy endedBy = EndedBy::Client;
  EndReason reason = EndReason::Clean;
  std::optional<HandshakeFailure> handshakeFailure;
  std::string detail;  // the failure's text (OpenSSL's reason, the dial error)
  std::string alert;   // the TLS alert sent, when one was
};

// The words the connection log and the counters' labels use.
constexpr std::string_view wordOf(EndedBy by) {
  switch (by) {
    case EndedBy::Client:
      return "client";
    case EndedBy::Backend:
      return "backend";
    case EndedBy::TimeLimit:
      return "time-limit";
    case EndedBy::Stop:
      return "stop";
  }
  return "client";
}

constexpr std::string_view wordOf(EndReason reason) {
  switch (reason) {
    case EndReason::Clean:
      return "clean";
    case EndReason::Reset:
      return "reset";
    case EndReason::ProxyHeaderRefused:
      return "proxy-header";
    case EndReason::HandshakeFailed:
      return "handshake";
    case EndReason::CertificateRefused:
      return "certificate";
    case EndReason::DialFailed:
      return "dial";
  }
  return "clean";
}

constexpr std::string_view wordOf(HandshakeFailure failure) {
  switch (failure) {
    case HandshakeFailure::NoCommonProtocol:
      return "no-common-protocol";
    case HandshakeFailure::CertificateMissing:
      return "certificate-missing";
    case HandshakeFailure::CertificateRejected:
      return "certificate-rejected";
    case HandshakeFailure::CertificateExpired:
      return "certificate-expired";
    case HandshakeFailure::PinMismatch:
      return "pin-mismatch";
    case HandshakeFailure::Timeout:
      return "timeout";
    case HandshakeFailure::Other:
      return "other";
  }
  return "other";
}

// Where a tunnel's connection events go. Both calls are made on the worker
// that runs the connection, so a sink can keep per-worker state without a
// lock (workerIndex() names the worker).
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // A client connection was accepted.
  virtual void accepted() = 0;
  // The connection has ended; `record` is complete.
  virtual void ended(const ConnectionRecord& record) = 0;
};

}  // namespace qm
