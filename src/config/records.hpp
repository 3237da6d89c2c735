#pragma once
// The configuration records. The full form carries the loaded PEM texts; the
// display form (Form::Display) is the same records read and written without
// them, so PEM texts never reach the screen.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view configRevision = "$Rev: 5502 $";

enum class Form { Full, Display };

// A JSON list that remembers whether it was ever filled: a list that was never
// filled (absent, or null in the file) is written as null, an emptied one as [].
template <class T>
class List {
 public:
  List() = default;
  List(std::initializer_list<T> items) : items_(items), null_(false) {}

  bool isNull() const { return null_; }
  void setNull() {
    items_.clear();
    null_ = true;
  }
  void setEmpty() {
    items_.clear();
    null_ = false;
  }
  void push_back(T item) {
    items_.push_back(std::move(item));
    null_ = false;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool operator==(const List&) const = default;

 private:
  std::vector<T> items_;
  bool null_ = true;
};

// Defaults of the connection limits, used when a key is not set.
inline constexpr int32_t kDefaultHandshakeTimeout = 30;  // seconds
inline constexpr int32_t kDefaultCloseTimeout = 60;      // seconds
inline constexpr int32_t kDefaultKeepalive = 30;         // seconds of silence before a probe
inline constexpr int32_t kDefaultIdleTimeout = 0;        // none
inline constexpr int32_t kDefaultMaxConnections = 0;     // none
inline constexpr int32_t kDefaultStopTimeout = 0;        // exit at once

// A setting that is 0 for "none" or "off": nullopt then, else the seconds.
inline std::optional<std::chrono::seconds> secondsOrNone(int32_t value) {
  if (value == 0) return std::nullopt;
  return std::chrono::seconds(value);
}

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem", full form only
  std::string KeyPem;      // "key_pem", full form only
  std::string Passphrase;  // "passphrase"
  bool operator==(const CertKeyPair&) const = default;
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
  bool operator==(const CertItem&) const = default;
};

struct TCPListen {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  List<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;     // "client-auth"
  std::string ClientVerify;   // "client-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem", full form only
  std::string Custom;         // "custom"

  // Written only when set; the accessors below give the effective value,
  // with nullopt for "no limit" or "off".
  std::optional<int32_t> HandshakeTimeout;  // "handshake-timeout", seconds
  std::optional<int32_t> CloseTimeout;      // "close-timeout", seconds
  std::optional<int32_t> Keepalive;         // "keepalive", seconds
  std::optional<int32_t> IdleTimeout;       // "idle-timeout", seconds
  std::optional<int32_t> MaxConnections;    // "max-connections"
  std::optional<std::string> TicketKeys;    // "ticket-keys", a file of session-ticket keys
  std::string TicketKeysText;               // "ticket-keys_text", full form only
  // "proxy-protocol": "v1", "v2" or "any", the PROXY header every connection
  // must start with
  std::optional<std::string> ProxyProtocol;

  std::optional<std::chrono::seconds> handshakeTimeout() const {
    return secondsOrNone(HandshakeTimeout.value_or(kDefaultHandshakeTimeout));
  }
  std::optional<std::chrono::seconds> closeTimeout() const {
    return secondsOrNone(CloseTimeout.value_or(kDefaultCloseTimeout));
  }
  std::optional<std::chrono::seconds> keepalive() const {
    return secondsOrNone(Keepalive.value_or(kDefaultKeepalive));
  }
  std::optional<std::chrono::seconds> idleTimeout() const {
    return secondsOrNone(IdleTimeout.value_or(kDefaultIdleTimeout));
  }
  std::optional<int32_t> maxConnections() const {
    const int32_t limit = MaxConnections.value_or(kDefaultMaxConnections);
    if (limit == 0) return std::nullopt;
    return limit;
  }
  bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  int32_t Timeout = 0;        // "timeout", seconds
  bool ConnectTLS = false;    // "tls"
  std::string ServerName;     // "server-name"
  List<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;   // "server-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem", full form only
  std::string Custom;         // "custom"

  // Written only when set.
  std::optional<int32_t> Keepalive;  // "keepalive", seconds
  // "proxy-protocol": "v1" or "v2", the PROXY header sent before anything else
  std::optional<std::string> ProxyProtocol;

  // Seconds of silence before the first keep-alive probe; nullopt: off.
  std::optional<std::chrono::seconds> keepalive() const {
    return secondsOrNone(Keepalive.value_or(kDefaultKeepalive));
  }
  bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // "<listen address:port -> connect address:port>", used in every message
  // about the tunnel.
  std::string Name() const;
  bool operator==(const Tunnel&) const = default;
};

// Where the metrics and readiness endpoint listens.
struct MetricsListen {
  std::string Addr;  // "address"; empty: every local address
  int32_t Port = 0;  // "port"
  bool operator==(const MetricsListen&) const = default;
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"

  // Written only when set.
  std::optional<int32_t> StopTimeout;  // "stop-timeout", seconds
  // Written only when set: the local syslog socket that takes every message
  // once the tunnels run.
  std::optional<std::string> Syslog;     // "syslog"
  std::optional<bool> ConnectionLog;     // "connection-log"
  std::optional<MetricsListen> Metrics;  // "metrics"; absent: no metrics endpoint

  // How long a stop lets open connections finish; 0: exit at once.
  std::chrono::seconds stopTimeout() const {
    return std::chrono::seconds(StopTimeout.value_or(kDefaultStopTimeout));
  }

  // The full form as JSON indented by four spaces.
  std::string String() const;
  bool operator==(const Config&) const = default;
};

// "host:port", with the host in brackets when it holds a colon; used for the
// listen and backend addresses.
std::string joinHostPort(const std::string& host, int32_t port);

}  // namespace qm
