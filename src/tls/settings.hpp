#pragma once
// What a tunnel side's TLS context is built from. The texts are views: the
// caller keeps what they point into alive while a context is being built
// (a built context keeps copies of what its callbacks read).

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A certificate chain and its private key as PEM texts.
struct PemKeyPair {
  std::string_view certFile;  // where the certificate came from, for messages
  std::string_view certPem;
  std::string_view keyPem;
  std::string_view passphrase;
};

// A trusted certificate file: its name, for messages, and its PEM text.
struct PemCaItem {
  std::string_view file;
  std::string_view pem;
};

// Whether a server asks its clients for a certificate, requires one, and
// verifies the one it gets.
enum class ClientAuth { None, Request, Any, Optional, Required };

struct ServerSettings {
  std::string tunnelName;  // names the tunnel in messages
  std::vector<PemKeyPair> certs;
  ClientAuth clientAuth = ClientAuth::None;
  bool pinClients = false;  // a client must present one of the CA items' certificates
  std::vector<PemCaItem> caItems;
  std::string_view custom;  // the custom settings text
  // Session-ticket keys shared with other instances, and the file they came
  // from (for messages); empty: keys of this context's own.
  std::string_view ticketKeys;
  std::string_view ticketKeysFile;
};

struct ClientSettings {
  std::string tunnelName;  // names the tunnel in messages
  std::vector<PemKeyPair> certs;
  bool verifyServer = true;  // false: any server certificate is accepted
  bool pinServer = false;    // the server must present one of the CA items' certificates
  bool systemRoots = true;   // trust the system's roots (no CA files were named) or the CA items
  std::vector<PemCaItem> caItems;
  std::string_view custom;      // the custom settings text
  std::string_view serverName;  // sent as SNI and verified; may be an IP address
};

}  // namespace qm
