/*
 * Decodes JSON into the configuration records while it is being parsed, without building a
 * document tree. The parser calls Decoder for each event; Decoder keeps a stack of open objects
 * and arrays, and a Slot says which field or element the next value goes to. Field tables link key
 * names to slots, so key selects a slot through selectField and the following value callback fills
 * it through nextSlot. Type errors and unknown keys are collected while parsing goes on, whereas a
 * syntax error stops it. decodeConfig works on a copy and hands it over only when the syntax was
 * good to the end.
 */
#include "config/json_read.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/json_write.hpp"

namespace qm {
namespace {

// Where a JSON value goes: a field or list element, or nowhere (skipped).
using Slot = std::variant<std::monostate, std::string*, std::optional<std::string>*, int32_t*,
                          std::optional<int32_t>*, bool*, std::optional<bool>*, Config*, Tunnel*,
                          TCPListen*, TCPConnect*, CertKeyPair*, CertItem*, List<std::string>*,
                          List<Tunnel>*, List<CertKeyPair>*, List<CertItem>*,
                          std::optional<MetricsListen>*, MetricsListen*>;

// One row of a key table. The lambdas capture nothing and so convert to plain function pointers;
// each returns a pointer into the record it is given, usable only while that record stays in
// place.
template <class R>
struct Field {
  std::string_view key;
  bool fullOnly;  // loaded material, absent from the display form
  Slot (*slot)(R&);
};

// A field can be read only if it has a row here. A new field type also needs an alternative in
// Slot and a place in the kIs... tests below, or its values end in mismatch.
const Field<Config> kConfigFields[] = {
    {"user", false, [](Config& r) -> Slot { return &r.User; }},
    {"group", false, [](Config& r) -> Slot { return &r.Group; }},
    {"tunnels", false, [](Config& r) -> Slot { return &r.Tunnels; }},
    {"stop-timeout", false, [](Config& r) -> Slot { return &r.StopTimeout; }},
    {"syslog", false, [](Config& r) -> Slot { return &r.Syslog; }},
    {"connection-log", false, [](Config& r) -> Slot { return &r.ConnectionLog; }},
    {"metrics", false, [](Config& r) -> Slot { return &r.Metrics; }},
};

const Field<MetricsListen> kMetricsFields[] = {
    {"address", false, [](MetricsListen& r) -> Slot { return &r.Addr; }},
    {"port", false, [](MetricsListen& r) -> Slot { return &r.Port; }},
};

const Field<Tunnel> kTunnelFields[] = {
    {"listen", false, [](Tunnel& r) -> Slot { return &r.Listen; }},
    {"connect", false, [](Tunnel& r) -> Slot { return &r.Connect; }},
};

const Field<TCPListen> kListenFields[] = {
    {"address", false, [](TCPListen& r) -> Slot { return &r.Addr; }},
    {"port", false, [](TCPListen& r) -> Slot { return &r.Port; }},
    {"certs", false, [](TCPListen& r) -> Slot { return &r.Certs; }},
    {"client-auth", false, [](TCPListen& r) -> Slot { return &r.ClientAuth; }},
    {"client-verify", false, [](TCPListen& r) -> Slot { return &r.ClientVerify; }},
    {"ca", false, [](TCPListen& r) -> Slot { return &r.CACerts; }},
    {"ca_pem", true, [](TCPListen& r) -> Slot { return &r.CADatas; }},
    {"custom", false, [](TCPListen& r) -> Slot { return &r.Custom; }},
    {"handshake-timeout", false, [](TCPListen& r) -> Slot { return &r.HandshakeTimeout; }},
    {"close-timeout", false, [](TCPListen& r) -> Slot { return &r.CloseTimeout; }},
    {"keepalive", false, [](TCPListen& r) -> Slot { return &r.Keepalive; }},
    {"idle-timeout", false, [](TCPListen& r) -> Slot { return &r.IdleTimeout; }},
    {"max-connections", false, [](TCPListen& r) -> Slot { return &r.MaxConnections; }},
    {"ticket-keys", false, [](TCPListen& r) -> Slot { return &r.TicketKeys; }},
    {"ticket-keys_text", true, [](TCPListen& r) -> Slot { return &r.TicketKeysText; }},
    {"proxy-protocol", false, [](TCPListen& r) -> Slot { return &r.ProxyProtocol; }},
};

const Field<TCPConnect> kConnectFields[] = {
    {"address", false, [](TCPConnect& r) -> Slot { return &r.Addr; }},
    {"port", false, [](TCPConnect& r) -> Slot { return &r.Port; }},
    {"timeout", false, [](TCPConnect& r) -> Slot { return &r.Timeout; }},
    {"tls", false, [](TCPConnect& r) -> Slot { return &r.ConnectTLS; }},
    {"server-name", false, [](TCPConnect& r) -> Slot { return &r.ServerName; }},
    {"certs", false, [](TCPConnect& r) -> Slot { return &r.Certs; }},
    {"server-verify", false, [](TCPConnect& r) -> Slot { return &r.ServerVerify; }},
    {"ca", false, [](TCPConnect& r) -> Slot { return &r.CACerts; }},
    {"ca_pem", true, [](TCPConnect& r) -> Slot { return &r.CADatas; }},
    {"custom", false, [](TCPConnect& r) -> Slot { return &r.Custom; }},
    {"keepalive", false, [](TCPConnect& r) -> Slot { return &r.Keepalive; }},
    {"proxy-protocol", false, [](TCPConnect& r) -> Slot { return &r.ProxyProtocol; }},
};

const Field<CertKeyPair> kPairFields[] = {
    {"cert", false, [](CertKeyPair& r) -> Slot { return &r.CertFile; }},
    {"key", false, [](CertKeyPair& r) -> Slot { return &r.KeyFile; }},
    {"cert_pem", true, [](CertKeyPair& r) -> Slot { return &r.CertPem; }},
    {"key_pem", true, [](CertKeyPair& r) -> Slot { return &r.KeyPem; }},
    {"passphrase", false, [](CertKeyPair& r) -> Slot { return &r.Passphrase; }},
};

// Unlike cert_pem of a key pair, this one is not marked fullOnly, so it is filled in the display
// form as well.
const Field<CertItem> kItemFields[] = {
    {"cert", false, [](CertItem& r) -> Slot { return &r.CertFile; }},
    {"cert_pem", false, [](CertItem& r) -> Slot { return &r.CertPem; }},
};

// These overloads let selectField find the table from the record type; the argument itself is not
// read.
std::span<const Field<Config>> fieldsOf(const Config&) {
  return kConfigFields;
}
std::span<const Field<Tunnel>> fieldsOf(const Tunnel&) {
  return kTunnelFields;
}
std::span<const Field<TCPListen>> fieldsOf(const TCPListen&) {
  return kListenFields;
}
std::span<const Field<TCPConnect>> fieldsOf(const TCPConnect&) {
  return kConnectFields;
}
std::span<const Field<CertKeyPair>> fieldsOf(const CertKeyPair&) {
  return kPairFields;
}
std::span<const Field<CertItem>> fieldsOf(const CertItem&) {
  return kItemFields;
}
std::span<const Field<MetricsListen>> fieldsOf(const MetricsListen&) {
  return kMetricsFields;
}

// Folds ASCII letters only, independent of the locale, and leaves bytes of multi-byte characters
// alone.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The field a key selects: an exact match first, then one ignoring case. A
// field of the full form only is known in the display form too, where its
// value is skipped; a key that names no field at all gives nothing.
template <class R>
std::optional<Slot> selectField(R& record, std::string_view key, Form form) {
  const auto fields = fieldsOf(record);
  // The whole table is tried for an exact match before case is ignored, so a differently cased row
  // cannot win over an exact one. "Port" finds nothing in the first pass and selects "port" in the
  // second.
  for (bool exact : {true, false}) {
    for (const Field<R>& f : fields) {
      if (!(exact ? f.key == key : equalFoldAscii(f.key, key))) continue;
      if (f.fullOnly && form == Form::Display) return Slot{std::monostate{}};
      return f.slot(record);
    }
  }
  // Differs from the monostate above: nullopt makes the key an unknown one to be reported,
  // monostate only skips its value.
  return std::nullopt;
}

template <class>
constexpr bool kIsList = false;
template <class T>
constexpr bool kIsList<List<T>*> = true;

template <class P>
constexpr bool kIsString =
    std::is_same_v<P, std::string*> || std::is_same_v<P, std::optional<std::string>*>;

template <class P>
constexpr bool kIsInteger =
    std::is_same_v<P, int32_t*> || std::is_same_v<P, std::optional<int32_t>*>;

template <class P>
constexpr bool kIsRecord =
    std::is_same_v<P, Config*> || std::is_same_v<P, Tunnel*> || std::is_same_v<P, TCPListen*> ||
    std::is_same_v<P, TCPConnect*> || std::is_same_v<P, CertKeyPair*> ||
    std::is_same_v<P, CertItem*> || std::is_same_v<P, MetricsListen*>;

// What a slot takes, for error messages.
std::string_view expectedOf(const Slot& slot) {
  return std::visit(
      [](auto p) -> std::string_view {
        using P = decltype(p);
        // Each test must stay in step with what the callbacks accept, since the answer is used as
        // the "expected" part of their messages. mismatch returns before asking about a monostate.
        if constexpr (kIsString<P>) return "a string";
        if constexpr (kIsInteger<P>) return "an integer";
        if constexpr (std::is_same_v<P, bool*> || std::is_same_v<P, std::optional<bool>*>) {
          return "true or false";
        }
        if constexpr (kIsList<P>) return "an array";
        if constexpr (kIsRecord<P> || std::is_same_v<P, std::optional<MetricsListen>*>) {
          return "an object";
        }
        return "nothing";
      },
      slot);
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string parseErrorText(const std::string& what) {
  const size_t tagEnd = what.find("] ");
  // Both conditions are needed: a message without the tag may still contain "] " and must then be
  // kept whole.
  if (what.starts_with("[json.exception.") && tagEnd != std::string::npos) {
    return what.substr(tagEnd + 2);
  }
  return what;
}

// nlohmann's syntax messages end in "; last read: '<token>'", which may be
// a secret.
std::string withoutLastRead(const std::string& text) {
  const size_t at = text.find("; last read: ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Receives the parser's events. Each callback for a JSON value calls nextSlot exactly once, even
// when the value will be refused, because that call appends and counts list elements; leaving it
// out would shift the indices in later messages. Returning true after a type error keeps the
// parser going, so that a later syntax error and further unknown keys are still found.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(Config& top, Form form) : top_(&top), form_(form) {}

  const std::optional<std::string>& syntaxError() const { return syntaxError_; }
  const std::optional<std::string>& typeError() const { return typeError_; }
  std::vector<std::string>& unknownKeys() { return unknownKeys_; }

  bool null() override {
    std::visit(
        [](auto p) {
          // Only a list takes the null; other fields keep the value they had. As a list element,
          // null still leaves the default element that nextSlot appended.
          if constexpr (kIsList<decltype(p)>) p->setNull();
        },
        nextSlot());
    return true;
  }

  bool boolean(bool val) override {
    Slot slot = nextSlot();
    if (auto* b = std::get_if<bool*>(&slot)) {
      **b = val;
    } else if (auto* ob = std::get_if<std::optional<bool>*>(&slot)) {
      **ob = val;
    } else {
      mismatch(slot, val ? "the boolean true" : "the boolean false");
    }
    return true;
  }

  bool number_integer(number_integer_t val) override {
    setInteger(val, std::to_string(val));
    return true;
  }

  bool number_unsigned(number_unsigned_t val) override {
    // Beyond int64 it cannot fit anyway; clamp so the range check reports it.
    const auto clamped = static_cast<int64_t>(std::min<number_unsigned_t>(val, INT64_MAX));
    // The original digits are passed along, so that the message shows the number from the text and
    // not the clamped one.
    setInteger(clamped, std::to_string(val));
    return true;
  }

  bool number_float(number_float_t, const string_t& raw) override {
    Slot slot = nextSlot();
    if (!std::visit([](auto p) { return kIsInteger<decltype(p)>; }, slot)) {
      // The parser also reports integers beyond 64 bits here, with their digits in raw. So 1e3 is
      // refused for its exponent, while 99999999999999999999 has neither a point nor an exponent
      // and is reported as out of range.
      mismatch(slot, "the number " + raw);
    } else if (raw.find_first_of(".eE") != std::string::npos) {
      noteTypeError("found the number " + raw +
                    ", expected an integer without fraction or exponent");
    } else {
      noteTypeError("found the number " + raw + ", expected an integer in the 32-bit range");
    }
    return true;
  }

  bool string(string_t& val) override {
    Slot slot = nextSlot();
    if (auto* s = std::get_if<std::string*>(&slot)) {
      **s = std::move(val);
    } else if (auto* o = std::get_if<std::optional<std::string>*>(&slot)) {
      **o = std::move(val);
    } else {
      mismatch(slot, describeString(val));
    }
    return true;
  }

  // JSON text has no binary values; the override exists because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    Slot slot = nextSlot();
    // An optional object is set, afresh, by the object that arrives for it.
    if (auto* optional = std::get_if<std::optional<MetricsListen>*>(&slot)) {
      // From here on the slot points at the contained record, so the object is treated like any
      // other.
      slot = &(*optional)->emplace();
    }
    const bool isRecord = std::visit([](auto p) { return kIsRecord<decltype(p)>; }, slot);
    if (!isRecord) {
      mismatch(slot, "an object");
      // The frame is pushed even for a refused object, to balance end_object; its empty target
      // makes everything inside it be skipped.
      slot = std::monostate{};
    } else if (!frames_.empty()) {
      // A later duplicate replaces the whole earlier object.
      std::visit(
          [](auto p) {
            // Reached only for nested records. The top-level one is not reset, so values already
            // in the caller's configuration stay unless a key replaces them.
            if constexpr (kIsRecord<decltype(p)>) *p = {};
          },
          slot);
    }
    frames_.push_back(Frame{slot, std::monostate{}, {}, 0, false});
    return true;
  }

  bool key(string_t& val) override {
    Frame& f = frames_.back();
    const std::optional<Slot> selected = std::visit(
        [&](auto p) -> std::optional<Slot> {
          if constexpr (kIsRecord<decltype(p)>) {
            return selectField(*p, val, form_);
          } else {
            // Inside a skipped value each key gets a monostate and not nullopt, so a single
            // unknown key does not bring a warning for everything beneath it.
            return Slot{std::monostate{}};
          }
        },
        f.target);
    f.pending = selected.value_or(std::monostate{});
    // Moved only after selectField has read it, and before noteUnknownKey, because place() takes
    // the last part of the path from here.
    f.key = std::move(val);
    if (!selected) noteUnknownKey();
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    Slot slot = nextSlot();
    const bool isList = std::visit([](auto p) { return kIsList<decltype(p)>; }, slot);
    if (isList) {
      // A later duplicate replaces the earlier array instead of extending it.
      std::visit(
          [](auto p) {
            // Setting the list to empty also makes [] differ from null, which goes through setNull
            // instead.
            if constexpr (kIsList<decltype(p)>) p->setEmpty();
          },
          slot);
    } else {
      mismatch(slot, "an array");
      slot = std::monostate{};
    }
    // mismatch has to run before this push: place() would otherwise add an index to the path of
    // the array itself.
    frames_.push_back(Frame{slot, std::monostate{}, {}, 0, true});
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string text = parseErrorText(ex.what());
    // The token is cut off before the place is added, since withoutLastRead drops everything to
    // the end of the text.
    if (atSecret()) text = withoutLastRead(text);
    if (!frames_.empty()) text += " (near " + place() + ")";
    syntaxError_ = std::move(text);
    // False stops the parser, so this error is the last event it delivers.
    return false;
  }

 private:
  // State of one open object or array. Frames are pushed by the start callbacks and popped by the
  // matching end callbacks, so the stack spells out the path from the top level to the current
  // value.
  struct Frame {
    Slot target;   // the record or list being filled; monostate inside a skipped value
    Slot pending;  // object frames: the field selected by the last key
    std::string key;
    size_t count;  // array frames: elements seen so far
    bool array;
  };

  // The slot of the value that arrives now: the top-level record, the field
  // selected by the last key, or a new element appended to the list.
  Slot nextSlot() {
    // With no frame open the value is the whole document, so a top-level number or array is
    // reported as a mismatch with an object.
    if (frames_.empty()) return top_;
    Frame& f = frames_.back();
    if (!f.array) return f.pending;
    ++f.count;
    return std::visit(
        [](auto p) -> Slot {
          if constexpr (kIsList<decltype(p)>) {
            p->push_back({});
            // The pointer is used only until the next element is appended. By then the frames of
            // anything nested in this element have been popped, so growth of the list leaves no
            // stale pointer in use.
            return &(*p)[p->size() - 1];
          } else {
            return std::monostate{};
          }
        },
        f.target);
  }

  // JSON path of the value being decoded, such as tunnels[0].listen.port.
  std::string place() const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.array) {
        // nextSlot has already counted the element in question, hence the minus one; an array with
        // no element yet shows index 0. Frames with key tunnels, count 1, key listen and key port
        // give tunnels[0].listen.port.
        path += "[" + std::to_string(f.count == 0 ? 0 : f.count - 1) + "]";
      } else {
        if (!path.empty()) path += '.';
        path += f.key;
      }
    }
    return path.empty() ? "the top level" : path;
  }

  void setInteger(int64_t val, const std::string& raw) {
    Slot slot = nextSlot();
    if (!std::visit([](auto p) { return kIsInteger<decltype(p)>; }, slot)) {
      mismatch(slot, "the number " + raw);
    } else if (val < INT32_MIN || val > INT32_MAX) {
      // The comparison is made in 64 bits before the cast: 2147483647 is stored, 2147483648 is
      // reported.
      noteTypeError("found the number " + raw + ", expected an integer in the 32-bit range");
    } else {
      std::visit(
          [val](auto p) {
            if constexpr (kIsInteger<decltype(p)>) *p = static_cast<int32_t>(val);
          },
          slot);
    }
  }

  // A value of the wrong JSON type; values without a field are skipped quietly.
  void mismatch(const Slot& slot, const std::string& found) {
    // Without this return, the value of an unknown key would become a type error and fail the
    // decoding, where the key alone is merely noted.
    if (std::holds_alternative<std::monostate>(slot)) return;
    const std::string shown = atSecret() ? "a value of another type" : found;
    noteTypeError("found " + shown + ", expected " + std::string(expectedOf(slot)));
  }

  // Pass phrases and ticket keys never appear in messages: errors at their
  // keys leave out the value and what the parser last read.
  bool atSecret() const {
    if (frames_.empty() || frames_.back().array) return false;
    const std::string& key = frames_.back().key;
    // Case is ignored because selectField accepts such spellings too. The key stays in its frame
    // until the next one arrives, so a syntax error right after the secret value is covered as
    // well.
    return equalFoldAscii(key, "passphrase") || equalFoldAscii(key, "ticket-keys_text");
  }

  // Keys are outside text: control bytes in one are shown escaped.
  void noteUnknownKey() {
    std::string path;
    for (const char c : place()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        constexpr std::string_view kHex = "0123456789abcdef";
        path += "\\u00";
        path += kHex[static_cast<unsigned char>(c) >> 4];
        path += kHex[static_cast<unsigned char>(c) & 0xf];
      } else {
        path += c;
      }
    }
    // A key repeated at the same path is listed once; the same key in tunnels[0] and tunnels[1]
    // gives two entries.
    if (std::ranges::find(unknownKeys_, path) == unknownKeys_.end()) {
      unknownKeys_.push_back(std::move(path));
    }
  }

  void noteTypeError(const std::string& what) {
    // Only the first type error is kept, with the path as it stands now, so this must be called
    // while the frames still lead to the value.
    if (!typeError_) typeError_ = "invalid value at " + place() + ": " + what;
  }

  Config* top_;
  Form form_;
  std::vector<Frame> frames_;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
  std::vector<std::string> unknownKeys_;
};

}  // namespace

std::string describeString(std::string_view s) {
  constexpr size_t kShown = 40;
  std::string out = "the string ";
  appendJsonString(out, s.substr(0, kShown));
  // The dots go in before the last character, the closing quote, so they stand inside the quotes.
  // A string of 41 bytes shows its first 40 and the dots; one of 40 is shown whole.
  if (s.size() > kShown) out.insert(out.size() - 1, "...");
  return out;
}

Status decodeConfig(std::string_view json, Config& out, Form form,
                    std::vector<std::string>* unknownKeys) {
  Config scratch = out;
  Decoder decoder(scratch, form);
  try {
    // The boolean result is not needed, as parse_error has recorded any syntax error in the
    // decoder.
    nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &decoder);
  } catch (const std::exception& e) {
    return fail(std::string("cannot decode the configuration: ") + e.what());
  }
  // Values arrive before a trailing syntax error is found: commit only now.
  if (const auto& syntax = decoder.syntaxError()) return fail(*syntax);
  // A type error does not hold this back: the values that did fit and the unknown keys reach the
  // caller together with the failure. After a syntax error or an exception, both outputs are left
  // as they were.
  out = std::move(scratch);
  if (unknownKeys != nullptr) *unknownKeys = std::move(decoder.unknownKeys());
  if (const auto& type = decoder.typeError()) return fail(*type);
  return {};
}

}  // namespace qm
