#pragma once
// Decoding of configuration JSON into the records.

#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "console/error.hpp"

namespace qm {

// Decodes one JSON text into `out`, by these rules:
// - keys match a field exactly, else ignoring the case of ASCII letters;
//   keys that match no field are skipped, and their paths (such as
//   tunnels[0].listen.client_auth) listed in `unknownKeys` when it is given,
//   once each, in document order; in Form::Display the values of cert_pem,
//   key_pem and ca_pem are skipped too, but these keys are not unknown;
// - a later duplicate key replaces the earlier value (arrays and objects are
//   rebuilt, not extended or merged);
// - null empties a list and leaves every other field unchanged;
// - types are strict: port, timeout and the connection limits take only
//   integers written without fraction or exponent within the 32-bit signed
//   range (their ranges are checked by validateConfig), tls only true/false,
//   text fields only strings;
// - the text is exactly one value: an object fills `out`, null fills nothing,
//   anything else is an error.
// On a syntax error `out` is left untouched. On a type error the other fields
// are filled all the same and the first such error is returned. Error texts
// name the offending value and its place (a path such as
// tunnels[0].listen.port, or the line and column of a syntax error).
// A string value as error messages show it: `the string "..."`, escaped and
// cut after 40 characters.
std::string describeString(std::string_view s);

Status decodeConfig(std::string_view json, Config& out, Form form = Form::Full,
                    std::vector<std::string>* unknownKeys = nullptr);

}  // namespace qm
