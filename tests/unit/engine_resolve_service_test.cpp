// The shared resolver against a small DNS server of the test's own on
// loopback: look-ups of one name share one query, answers are kept for the
// lifetime their records give, and a name that gets no answer holds up no
// other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/resolve_service.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::string v4;  // empty: the name does not exist
  uint32_t ttl;
};

// Answers A queries from a table, AAAA queries with no data, names outside
// the table with "no such name", and "silent.test" never.
class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, Record> records) : records_(std::move(records)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  int queries(const std::string& name) {
    std::lock_guard lock(mutex_);
    return queries_[name];
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 17) continue;
      // The question's name, label by label, then its type.
      std::string name;
      size_t at = 12;
      while (at < static_cast<size_t>(n) && q[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
        at += q[at] + 1u;
      }
      const size_t questionEnd = at + 5;
      if (questionEnd > static_cast<size_t>(n)) continue;
      const int type = q[at + 1] << 8 | q[at + 2];
      if (type == 1) {
        std::lock_guard lock(mutex_);
        ++queries_[name];
      }
      if (name == "silent.test") continue;
      std::vector<unsigned char> r(q, q + questionEnd);
      r[2] = 0x81;  // a response, recursion desired
      r[3] = 0x80;  // recursion available, no error
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      const auto found = records_.find(name);
      if (found == records_.end() || found->second.v4.empty()) {
        r[3] |= 3;  // no such name
      } else if (type == 1) {
        r[7] = 1;  // one answer
        const uint32_t ttl = found->second.ttl;
        const unsigned char rr[] = {0xC0,
                                    0x0C,
                                    0,
                                    1,
                                    0,
                                    1,
                                    static_cast<unsigned char>(ttl >> 24),
                                    static_cast<unsigned char>(ttl >> 16),
                                    static_cast<unsigned char>(ttl >> 8),
                                    static_cast<unsigned char>(ttl),
                                    0,
                                    4};
        r.insert(r.end(), rr, rr + sizeof rr);
        in_addr a{};
        ::inet_pton(AF_INET, found->second.v4.c_str(), &a);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&a);
        r.insert(r.end(), bytes, bytes + 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::map<std::string, Record> records_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, int> queries_;
  std::thread thread_;
};

// A look-up's answer, at once from the cache or later from the callback.
struct Asked {
  std::optional<LookupAnswer> cached;
  std::future<LookupAnswer> later;

  LookupAnswer get() {
    if (cached) return *cached;
    EXPECT_EQ(later.wait_for(30s), std::future_status::ready);
    return later.get();
  }
};

Asked ask(ResolveService& service, const std::string& host) {
  auto promise = std::make_shared<std::promise<LookupAnswer>>();
  Asked asked{{}, promise->get_future()};
  asked.cached =
      service.lookup(host, [promise](const LookupAnswer& answer) { promise->set_value(answer); });
  return asked;
}

std::string v4Of(const LookupAnswer& answer) {
  if (!answer) return "error: " + answer.error().text;
  if (answer->size() != 1 || (*answer)[0].family != AF_INET) return "unexpected addresses";
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, (*answer)[0].bytes.data(), text, sizeof text);
  return text;
}

TEST(ResolveService, OneQueryServesEveryoneAndTheAnswerIsKeptForItsLifetime) {
  DnsServer dns({{"kept.test", {"127.0.0.2", 300}},
                 {"brief.test", {"127.0.0.3", 1}},
                 {"unkept.test", {"127.0.0.4", 0}}});
  ResolveService service(dns.address());

  std::vector<Asked> asked;
  for (int i = 0; i < 5; ++i) asked.push_back(ask(service, i % 2 == 0 ? "kept.test" : "KEPT.test"));
  for (Asked& a : asked) EXPECT_EQ(v4Of(a.get()), "127.0.0.2");
  EXPECT_EQ(dns.queries("kept.test"), 1);
  // Kept: answered from the cache without a callback.
  Asked again = ask(service, "kept.test");
  ASSERT_TRUE(again.cached);
  EXPECT_EQ(v4Of(*again.cached), "127.0.0.2");
  EXPECT_EQ(dns.queries("kept.test"), 1);

  // A lifetime of 0 is not kept; one of 1 s is kept no longer than that.
  EXPECT_EQ(v4Of(ask(service, "unkept.test").get()), "127.0.0.4");
  EXPECT_FALSE(ask(service, "unkept.test").cached);
  EXPECT_EQ(v4Of(ask(service, "brief.test").get()), "127.0.0.3");
  std::this_thread::sleep_for(1100ms);
  Asked expired = ask(service, "brief.test");
  EXPECT_FALSE(expired.cached);
  EXPECT_EQ(v4Of(expired.get()), "127.0.0.3");
  EXPECT_EQ(dns.queries("brief.test"), 2);
}

TEST(ResolveService, ASilentNameHoldsUpNoOtherAndFailuresKeepTheirReasons) {
  DnsServer dns({{"quick.test", {"127.0.0.5", 60}}});
  ResolveService service(dns.address());
  Asked silent = ask(service, "silent.test");
  EXPECT_EQ(v4Of(ask(service, "quick.test").get()), "127.0.0.5");
  EXPECT_EQ(v4Of(ask(service, "missing.test").get()), "error: Host not found (authoritative)");
  EXPECT_EQ(silent.later.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(ask(service, "missing.test").cached);  // failures are asked again
}

}  // namespace
}  // namespace qm
