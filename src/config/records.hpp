#pragma once
// The configuration records. The full form carries the loaded PEM texts; the
// display form (Form::Display) is the same records read and written without
// them, so PEM texts never reach the screen.

#include <cstdint>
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

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"

  // The full form as JSON indented by four spaces.
  std::string String() const;
  bool operator==(const Config&) const = default;
};

// "host:port", with the host in brackets when it holds a colon; used for the
// listen and backend addresses.
std::string joinHostPort(const std::string& host, int32_t port);

}  // namespace qm
