#pragma once
// Encoding of the configuration records as JSON.

#include <string>
#include <string_view>

#include "config/records.hpp"

namespace qm {

// Appends `text` as a JSON string literal, quotes included. Besides the JSON
// escapes of '"', '\\' and control characters (\n, \r, \t as two-character
// escapes, the others as \u00XX) it escapes '<', '>', '&' and U+2028/U+2029,
// and replaces invalid UTF-8 by \ufffd, so the result is plain ASCII-safe
// JSON that the display formatter and the daemon process read back.
void appendJsonString(std::string& out, std::string_view text);

// The record as JSON: every key in record order (the optional connection
// limits only when set), lists never filled as null,
// emptied lists as []. `indent` "" gives the compact form; otherwise one member
// or element per line, indented by `indent` per level, "key": value, empty
// lists as [] on the key's line and closing brackets on lines of their own.
// Form::Display leaves out cert_pem, key_pem and ca_pem.
std::string encodeConfig(const Config& config, Form form, std::string_view indent);

}  // namespace qm
