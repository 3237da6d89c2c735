/*
 * Parses a request head, picks its answer and turns that into bytes, with no socket involved.
 * readRequestHead keeps no state between calls: it starts again from the first byte each time, so
 * the caller passes everything received so far. Its state and fields then drive answerTo, whose
 * result answerBytes writes out.
 */
#include "engine/http_exchange.hpp"

#include <algorithm>

namespace qm {
namespace {

// The characters of a method or header name (RFC 9110's token).
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

bool isVisible(char c) {
  return c > 0x20 && c < 0x7f;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "METHOD SP target SP HTTP/x.y", the target in origin form.
bool readRequestLine(std::string_view line, RequestHead& head) {
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  // Parts are cut at the first two spaces, so a doubled space fails here or below: it leaves an
  // empty target or a version longer than 8 characters.
  if (!isToken(method) || target.empty() || target.front() != '/' ||
      !std::ranges::all_of(target, isVisible)) {
    return false;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return false;
  }
  head.method = method;
  // "/metrics?x=1" gives "/metrics"; without a '?' find returns npos and the whole target is kept.
  head.path = target.substr(0, target.find('?'));
  head.http1 = version[5] == '1';
  return true;
}

// "name: value"; a line folded onto the one before it is refused.
bool isHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  // A folded line starts with a space or tab, which no token contains, so it fails here, as does a
  // space before the colon.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  return std::ranges::none_of(line.substr(colon + 1), [](char c) {
    // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
    // count as control characters.
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// The body is the reason phrase in lower case: 404 gives "not found" and a newline.
HttpAnswer refusal(int status) {
  std::string text(reasonPhrase(status));
  std::ranges::transform(text, text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return HttpAnswer{status, "text/plain; charset=utf-8", text + "\n"};
}

}  // namespace

RequestHead readRequestHead(std::string_view received) {
  RequestHead head;
  // Empty lines before the request line are passed over.
  size_t at = received.find_first_not_of("\r\n");
  bool first = true;
  while (at != std::string_view::npos && at < received.size()) {
    const size_t end = received.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view line = received.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    // A line whose newline lies at index 8192 or later is not parsed, even if it would complete
    // the head.
    if (end >= kMaxRequestHead) break;
    // The first line cannot be empty, as at started on a character other than CR or LF; an empty
    // line therefore means that a request line was accepted.
    if (line.empty()) {
      head.state = HeadState::Complete;
      return head;
    }
    if (!(first ? readRequestLine(line, head) : isHeaderLine(line))) {
      head.state = HeadState::Bad;
      return head;
    }
    first = false;
  }
  // A request line is text: bytes that cannot be one are refused before its
  // end arrives (a TLS hello, say, has none).
  if (first && at != std::string_view::npos && std::ranges::any_of(received.substr(at), [](char c) {
        return c != '\r' && c != ' ' && !isVisible(c);
      })) {
    head.state = HeadState::Bad;
    return head;
  }
  // No end was found: 8191 bytes leave the head Incomplete, 8192 make it TooLarge.
  if (received.size() >= kMaxRequestHead) head.state = HeadState::TooLarge;
  return head;
}

HttpAnswer answerTo(const RequestHead& head, const HttpRoutes& routes) {
  if (head.state == HeadState::TooLarge) return refusal(431);
  // An Incomplete head gets 400 too. The state is checked first because the other fields are
  // filled in only by an accepted request line.
  if (head.state != HeadState::Complete) return refusal(400);
  if (!head.http1) return refusal(505);
  if (head.method != "GET" && head.method != "HEAD") return refusal(405);
  const auto route = routes.find(head.path);
  if (route == routes.end()) return refusal(404);
  return route->second();
}

std::string answerBytes(const HttpAnswer& answer, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reasonPhrase(answer.status);
  out += "\r\nContent-Type: " + answer.contentType;
  // The length is that of the full body even when it is left out, so HEAD gets the same headers as
  // GET.
  out += "\r\nContent-Length: " + std::to_string(answer.body.size());
  if (answer.status == 405) out += "\r\nAllow: GET, HEAD";
  out += "\r\nConnection: close\r\n\r\n";
  if (withBody) out += answer.body;
  return out;
}

}  // namespace qm
