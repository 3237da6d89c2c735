// The metrics endpoint's request reader: the input is what a client sends.
// The head read from a prefix of it must stand once more bytes arrive (the
// endpoint answers on the first verdict), a complete head holds only what a
// request line can, and every answer's bytes frame its body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/http_exchange.hpp"
#include "fuzz_support.hpp"

namespace {

bool sameHead(const qm::RequestHead& a, const qm::RequestHead& b) {
  return a.state == b.state && a.method == b.method && a.path == b.path && a.http1 == b.http1;
}

void checkHead(const qm::RequestHead& head) {
  if (head.state != qm::HeadState::Complete) return;
  QM_FUZZ_CHECK(!head.method.empty());
  QM_FUZZ_CHECK(!head.path.empty() && head.path.front() == '/');
  QM_FUZZ_CHECK(head.path.find('?') == std::string::npos);
  for (char c : head.path) QM_FUZZ_CHECK(c > 0x20 && c < 0x7f);
}

void checkAnswer(const qm::RequestHead& head) {
  const qm::HttpRoutes routes = {
      {"/metrics",
       [] {
         return qm::HttpAnswer{200, "text/plain", "up 1\n"};
       }},
      {"/ready",
       [] {
         return qm::HttpAnswer{503, "text/plain", "not ready\n"};
       }},
  };
  const qm::HttpAnswer answer = qm::answerTo(head, routes);
  if (head.state != qm::HeadState::Complete)
    QM_FUZZ_CHECK(answer.status == 400 || answer.status == 431);
  for (bool withBody : {true, false}) {
    const std::string bytes = qm::answerBytes(answer, withBody);
    const size_t end = bytes.find("\r\n\r\n");
    QM_FUZZ_CHECK(end != std::string::npos);
    const std::string length = "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    QM_FUZZ_CHECK(bytes.find(length) < end);
    QM_FUZZ_CHECK(bytes.size() == end + 4 + (withBody ? answer.body.size() : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the input is cut, as a read may cut it.
  const std::string_view in = qm::fuzz::asText(data + 1, size - 1);
  const size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  const qm::RequestHead whole = qm::readRequestHead(in);
  const qm::RequestHead part = qm::readRequestHead(in.substr(0, cut));
  checkHead(whole);
  checkHead(part);
  if (part.state == qm::HeadState::Complete) QM_FUZZ_CHECK(sameHead(part, whole));
  if (part.state == qm::HeadState::Bad) {
    QM_FUZZ_CHECK(whole.state == qm::HeadState::Bad || whole.state == qm::HeadState::TooLarge);
  }
  if (part.state == qm::HeadState::TooLarge)
    QM_FUZZ_CHECK(whole.state != qm::HeadState::Incomplete);
  checkAnswer(whole);
  return 0;
}
