/*
 * Builds the text forms of the records for display, messages and addresses.
 */
#include "config/records.hpp"

#include "config/json_write.hpp"

namespace qm {

std::string Config::String() const {
  return encodeConfig(*this, Form::Full, "    ");
}

std::string Tunnel::Name() const {
  return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
         std::to_string(Connect.Port) + ">";
}

std::string joinHostPort(const std::string& host, int32_t port) {
  // Brackets keep the port distinct from an IPv6 host's own colons: ::1 with 443 gives [::1]:443.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace qm
