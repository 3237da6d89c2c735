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

namespace qm {

// Who ended a connection.
enum class EndedBy : uint8_t {
  Client,        // the client left, or its opening or handshake failed
  Backend,       // the backend left, or could not be dialled
  TimeLimit,     // a time limit of the tunnel cut it
  LimitReached,  // refused for a limit (reserved: the connection limit waits)
  Stop,          // the daemon's stop cut it
};

// Why it ended.
enum class EndReason : uint8_t {
  Clean,               // both directions ended with a clean end of stream
  Reset,               // a reset, a failed write or a TLS session cut short
  ProxyHeaderRefused,  // a missing, malformed or oversized PROXY header
  HandshakeFailed,     // the client's TLS handshake failed
  DialFailed,          // the backend could not be reached (or its handshake failed)
};

// The class of a failed client handshake, for the counters.
enum class HandshakeFailure : uint8_t {
  NoCommonProtocol,  // no common protocol version or cipher
  CertificateMissing,
  CertificateRejected,
  CertificateExpired,
  PinMismatch,
  Timeout,
  Other,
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

  // On a TLS listener, once the handshake is done.
  std::string tlsVersion;
  std::string cipher;
  std::string serverName;
  std::string alpn;
  bool resumed = false;
  std::string certSubject;  // the client certificate's, when it sent one
  std::string certSerial;   // hexadecimal

  uint64_t bytesUp = 0;    // client to backend
  uint64_t bytesDown = 0;  // backend to client

  EndedBy endedBy = EndedBy::Client;
  EndReason reason = EndReason::Clean;
  std::optional<HandshakeFailure> handshakeFailure;
  std::string detail;  // the failure's text (OpenSSL's reason, the dial error)
  std::string alert;   // the TLS alert sent, when one was
};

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
