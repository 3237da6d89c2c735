/*
 * Turns a Config into JSON text by walking the records in a fixed key order. encodeConfig makes
 * one JsonWriter and hands it down through the write functions, which put a key and then its
 * value; the writer alone decides on commas, line breaks and indentation from the state it keeps.
 * That state stays right only if each key is followed by exactly one value and each begin by its
 * matching end. Keys and text values pass through appendJsonString, which does the escaping and
 * the UTF-8 repair.
 */
#include "config/json_write.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qm {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0 when it is not valid there.
size_t validUtf8Length(std::string_view s) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end up at 0, as do stray
  // continuation bytes 0x80 to 0xBF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 a lower second byte would be an overlong form, and after 0xED a higher one a
    // surrogate (U+D800 to U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is not read past that
  // end.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return len;
}

// Writes four hex digits, highest first, so `code` must fit in 16 bits: 0x2028 is shifted by 12,
// 8, 4 and 0 and gives 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Escape for an ASCII byte, or nullptr when it is written as it is.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    // The caller still has to handle the other control characters and '<', '>' and '&' itself.
    default:
      return nullptr;
  }
}

// Writes JSON tokens, compact or indented, inserting commas, line breaks and
// indentation between them.
class JsonWriter {
 public:
  explicit JsonWriter(std::string_view indent) : indent_(indent) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  void key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += indent_.empty() ? ":" : ": ";
    // Makes the next separate() do nothing, so the value stays on the key's line without a comma.
    afterKey_ = true;
  }
  void string(std::string_view text) {
    separate();
    appendJsonString(out_, text);
  }
  void integer(int64_t value) {
    separate();
    out_ += std::to_string(value);
  }
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }

  std::string take() { return std::move(out_); }

 private:
  // Before a value or key: nothing right after a key; otherwise a comma after
  // an earlier member and, when indenting, a new line at the current depth.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    // The outermost value has no container around it and needs neither comma nor line break.
    if (hasItems_.empty()) return;
    if (hasItems_.back()) out_ += ',';
    hasItems_.back() = true;
    newLine(hasItems_.size());
  }
  void open(char bracket) {
    // Runs before the push, so that the comma and the line break are those of the enclosing
    // container.
    separate();
    out_ += bracket;
    hasItems_.push_back(false);
  }
  // Needs an open container. The pop comes before the line break, so the bracket lands at the
  // parent's depth; a container without items closes on the same line, as in [].
  void close(char bracket) {
    const bool hadItems = hasItems_.back();
    hasItems_.pop_back();
    if (hadItems) newLine(hasItems_.size());
    out_ += bracket;
  }
  void newLine(size_t depth) {
    if (indent_.empty()) return;
    out_ += '\n';
    for (size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string indent_;
  std::string out_;
  std::vector<bool> hasItems_;  // one per open container
  bool afterKey_ = false;
};

// A key that is not set is left out, so configurations without it encode as
// they always have.
void writeOptional(JsonWriter& w, std::string_view key, const std::optional<int32_t>& value) {
  // Tests presence, not value: a limit set to 0 is still written.
  if (!value) return;
  w.key(key);
  w.integer(*value);
}

void writeOptional(JsonWriter& w, std::string_view key, const std::optional<bool>& value) {
  if (!value) return;
  w.key(key);
  w.boolean(*value);
}

void writeOptional(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  w.key(key);
  w.string(*value);
}

// Keeps a null list apart from an empty one. `writeItem` must write exactly one value per call, or
// the commas between the items go wrong.
template <class T, class F>
void writeList(JsonWriter& w, const List<T>& list, F writeItem) {
  if (list.isNull()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : list) writeItem(w, item);
  w.endArray();
}

void writeStrings(JsonWriter& w, const List<std::string>& list) {
  writeList(w, list, [](JsonWriter& jw, const std::string& s) { jw.string(s); });
}

// Writes the PEM text without looking at the form, so callers leave the whole list out for
// Form::Display.
void writeItems(JsonWriter& w, const List<CertItem>& list) {
  writeList(w, list, [](JsonWriter& jw, const CertItem& item) {
    jw.beginObject();
    jw.key("cert");
    jw.string(item.CertFile);
    jw.key("cert_pem");
    jw.string(item.CertPem);
    jw.endObject();
  });
}

void writePairs(JsonWriter& w, const List<CertKeyPair>& list, Form form) {
  writeList(w, list, [form](JsonWriter& jw, const CertKeyPair& pair) {
    jw.beginObject();
    jw.key("cert");
    jw.string(pair.CertFile);
    jw.key("key");
    jw.string(pair.KeyFile);
    if (form == Form::Full) {
      jw.key("cert_pem");
      jw.string(pair.CertPem);
      jw.key("key_pem");
      jw.string(pair.KeyPem);
    }
    jw.key("passphrase");
    jw.string(pair.Passphrase);
    jw.endObject();
  });
}

void writeListen(JsonWriter& w, const TCPListen& l, Form form) {
  w.beginObject();
  w.key("address");
  w.string(l.Addr);
  w.key("port");
  w.integer(l.Port);
  w.key("certs");
  writePairs(w, l.Certs, form);
  w.key("client-auth");
  w.string(l.ClientAuth);
  w.key("client-verify");
  w.string(l.ClientVerify);
  w.key("ca");
  writeStrings(w, l.CACerts);
  if (form == Form::Full) {
    w.key("ca_pem");
    writeItems(w, l.CADatas);
  }
  w.key("custom");
  w.string(l.Custom);
  writeOptional(w, "handshake-timeout", l.HandshakeTimeout);
  writeOptional(w, "close-timeout", l.CloseTimeout);
  writeOptional(w, "keepalive", l.Keepalive);
  writeOptional(w, "idle-timeout", l.IdleTimeout);
  writeOptional(w, "max-connections", l.MaxConnections);
  writeOptional(w, "ticket-keys", l.TicketKeys);
  // The text is tied to the name: without ticket-keys it is not written, whatever TicketKeysText
  // holds.
  if (form == Form::Full && l.TicketKeys) {
    w.key("ticket-keys_text");
    w.string(l.TicketKeysText);
  }
  writeOptional(w, "proxy-protocol", l.ProxyProtocol);
  w.endObject();
}

void writeConnect(JsonWriter& w, const TCPConnect& c, Form form) {
  w.beginObject();
  w.key("address");
  w.string(c.Addr);
  w.key("port");
  w.integer(c.Port);
  w.key("timeout");
  w.integer(c.Timeout);
  w.key("tls");
  w.boolean(c.ConnectTLS);
  w.key("server-name");
  w.string(c.ServerName);
  w.key("certs");
  writePairs(w, c.Certs, form);
  w.key("server-verify");
  w.string(c.ServerVerify);
  w.key("ca");
  writeStrings(w, c.CACerts);
  if (form == Form::Full) {
    w.key("ca_pem");
    writeItems(w, c.CADatas);
  }
  w.key("custom");
  w.string(c.Custom);
  writeOptional(w, "keepalive", c.Keepalive);
  writeOptional(w, "proxy-protocol", c.ProxyProtocol);
  w.endObject();
}

void writeMetrics(JsonWriter& w, const std::optional<MetricsListen>& metrics) {
  // Writes its own key, unlike writeListen and writeConnect, because the whole member is left out
  // when metrics is not set.
  if (!metrics) return;
  w.key("metrics");
  w.beginObject();
  w.key("address");
  w.string(metrics->Addr);
  w.key("port");
  w.integer(metrics->Port);
  w.endObject();
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* esc = asciiEscape(c)) {
        out += esc;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        appendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t len = validUtf8Length(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: always escaped.
    if (len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The two are E2 80 A8 and E2 80 A9 in UTF-8, so the last byte tells them apart.
      appendUnicodeEscape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string encodeConfig(const Config& config, Form form, std::string_view indent) {
  JsonWriter w(indent);
  w.beginObject();
  w.key("user");
  w.string(config.User);
  w.key("group");
  w.string(config.Group);
  w.key("tunnels");
  writeList(w, config.Tunnels, [form](JsonWriter& jw, const Tunnel& t) {
    jw.beginObject();
    jw.key("listen");
    writeListen(jw, t.Listen, form);
    jw.key("connect");
    writeConnect(jw, t.Connect, form);
    jw.endObject();
  });
  writeOptional(w, "stop-timeout", config.StopTimeout);
  writeOptional(w, "syslog", config.Syslog);
  writeOptional(w, "connection-log", config.ConnectionLog);
  writeMetrics(w, config.Metrics);
  w.endObject();
  return w.take();
}

}  // namespace qm
