// Requests to the metrics endpoint as bytes arrive, and the answers made.
#include "engine/http_exchange.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The second route answers 503 on purpose, to show that a handler's own status is passed on
// unchanged.
const HttpRoutes kRoutes = {
    {"/metrics",
     [] {
       // The body is four bytes long, which is the Content-Length expected in AnswerBytes.
       return HttpAnswer{200, "text/plain; version=0.0.4", "m 1\n"};
     }},
    {"/ready",
     [] {
       return HttpAnswer{503, "text/plain", "not ready\n"};
     }},
};

TEST(HttpExchange, RequestsAndTheirStatus) {
  struct Case {
    std::string name;
    // A std::string because two rows contain zero bytes and are built with an explicit length.
    std::string bytes;
    int status;  // 0: the head is not complete yet
  };
  // Bad bytes are refused as soon as they are seen: six binary bytes without a line end give 400,
  // while "GET /met" merely waits for more. The last row is exactly kMaxRequestHead bytes long, so
  // an unfinished head that reaches the limit already gets 431.
  const Case cases[] = {
      {"scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", 200},
      {"query ignored", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
      {"bare line feeds and a leading empty line", "\r\nGET /metrics HTTP/1.1\nHost: x\n\n", 200},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", 200},
      {"route's own status", "GET /ready HTTP/1.1\r\n\r\n", 503},
      {"unknown path", "GET /metricsx HTTP/1.1\r\n\r\n", 404},
      {"root", "GET / HTTP/1.1\r\n\r\n", 404},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", 405},
      {"other version", "GET /metrics HTTP/2.0\r\n\r\n", 505},
      {"not HTTP", "GET /metrics SPDY/3\r\n\r\n", 400},
      {"no version", "GET /metrics\r\n\r\n", 400},
      {"double space", "GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"absolute target", "GET http://x/metrics HTTP/1.1\r\n\r\n", 400},
      {"garbage line", std::string("\x16\x03\x01\x02\x00\x01\x00\n", 8), 400},
      {"binary before any line end", std::string("\x16\x03\x01\x02\x00\x01", 6), 400},
      {"control byte in a header", "GET /metrics HTTP/1.1\r\nX: a\x01\r\n\r\n", 400},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"folded header", "GET /metrics HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"partial", "GET /metrics HTTP/1.1\r\nHost: x\r\n", 0},
      {"partial request line", "GET /met", 0},
      {"oversized", "GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), 431},
      {"oversized line", std::string(kMaxRequestHead, 'G'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestHead head = readRequestHead(c.bytes);
    // An unfinished head has no answer yet, so only its state is checked and answerTo is not
    // called.
    if (c.status == 0) {
      EXPECT_EQ(head.state, HeadState::Incomplete);
      continue;
    }
    // Malformed and oversized heads pass through answerTo too, so 400, 431 and 505 come from the
    // same call as the statuses of the routes.
    EXPECT_EQ(answerTo(head, kRoutes).status, c.status);
  }
}

TEST(HttpExchange, AnswerBytes) {
  const HttpAnswer metrics = answerTo(readRequestHead("GET /metrics HTTP/1.1\r\n\r\n"), kRoutes);
  EXPECT_EQ(answerBytes(metrics, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nm 1\n");
  // Passing false leaves out the body, as a HEAD request needs, but Content-Length still gives the
  // 4 bytes that a GET would receive.
  EXPECT_EQ(answerBytes(metrics, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\n");
  const HttpAnswer post = answerTo(readRequestHead("PUT /metrics HTTP/1.1\r\n\r\n"), kRoutes);
  // A 405 answer has to name the permitted methods. The line ends on both sides of the search text
  // make it match a complete header line, not part of one.
  EXPECT_NE(answerBytes(post, true).find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qm
