#include "config/records.hpp"

#include "config/json_write.hpp"

namespace qm {

std::string Config::String() const {
  return encodeConfig(*this, Form::Full, "    ");
}

std::string joinHostPort(const std::string& host, int32_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace qm
