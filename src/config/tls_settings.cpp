/*
 * Translates the two sides of a tunnel record into the structures the TLS layer takes. Each public
 * function fills its structure by position, turning keywords into enum values or flags and lists
 * into vectors of PEM items. The order of the initialisers must therefore follow the field order
 * of those structures.
 */
#include "config/tls_settings.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

ClientAuth clientAuthOf(std::string keyword) {
  // The keyword is a by-value copy, so lowering it leaves the record alone. The unsigned char
  // parameter matters because std::tolower is undefined for negative values other than EOF.
  std::ranges::transform(keyword, keyword.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (keyword == "request") return ClientAuth::Request;
  if (keyword == "any") return ClientAuth::Any;
  if (keyword == "optional") return ClientAuth::Optional;
  if (keyword == "required") return ClientAuth::Required;
  return ClientAuth::None;
}

std::vector<PemKeyPair> pairsOf(const List<CertKeyPair>& pairs) {
  std::vector<PemKeyPair> out;
  out.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // The key's file name is not passed on; only the certificate's is.
    out.push_back(PemKeyPair{pair.CertFile, pair.CertPem, pair.KeyPem, pair.Passphrase});
  }
  return out;
}

std::vector<PemCaItem> itemsOf(const List<CertItem>& items) {
  std::vector<PemCaItem> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(PemCaItem{item.CertFile, item.CertPem});
  return out;
}

}  // namespace

ServerSettings listenTlsSettings(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  return ServerSettings{
      tunnel.Name(),
      pairsOf(listen.Certs),
      clientAuthOf(listen.ClientAuth),
      listen.ClientVerify == "cert",
      itemsOf(listen.CADatas),
      listen.Custom,
      listen.TicketKeysText,
      listen.TicketKeys ? std::string_view(*listen.TicketKeys) : std::string_view()};
}

ClientSettings connectTlsSettings(const Tunnel& tunnel) {
  const TCPConnect& connect = tunnel.Connect;
  // Only the exact word "skip" turns verification off, so an empty keyword leaves it on. The
  // system's roots depend on the configured CA names, not on the loaded CA texts.
  return ClientSettings{tunnel.Name(),
                        pairsOf(connect.Certs),
                        connect.ServerVerify != "skip",
                        connect.ServerVerify == "cert",
                        connect.CACerts.empty(),
                        itemsOf(connect.CADatas),
                        connect.Custom,
                        connect.ServerName.empty() ? connect.Addr : connect.ServerName};
}

}  // namespace qm
