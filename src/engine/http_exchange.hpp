#pragma once
// One HTTP/1.x exchange of the metrics endpoint: reading a request's head
// from the bytes received so far, and the answer to it. Only GET and HEAD of
// known paths are served; the connection is closed after every answer, so a
// body or a second request that follows is never read.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qm {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// The paths served, each with the function that makes its answer.
using HttpRoutes = std::map<std::string, std::function<HttpAnswer()>, std::less<>>;

// The largest request head read; a longer one is refused.
inline constexpr size_t kMaxRequestHead = 8192;

enum class HeadState {
  Incomplete,  // the empty line that ends the head has not arrived yet
  Complete,
  Bad,       // not an HTTP/1.x request head
  TooLarge,  // more than kMaxRequestHead bytes without an end
};

struct RequestHead {
  HeadState state = HeadState::Incomplete;
  std::string method;
  std::string path;   // without the query
  bool http1 = true;  // false: a well-formed request of another HTTP version
};

// Reads the head from `received`, the bytes of the connection so far.
RequestHead readRequestHead(std::string_view received);

// The answer to a complete (or refused) head: the route's answer, or 400,
// 404, 405, 431 or 505 with a short text.
HttpAnswer answerTo(const RequestHead& head, const HttpRoutes& routes);

// The answer's bytes: the status line, Content-Type, Content-Length and
// "Connection: close", and the body unless the request was HEAD.
std::string answerBytes(const HttpAnswer& answer, bool withBody);

}  // namespace qm
