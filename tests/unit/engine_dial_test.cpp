// Listening and dialling over loopback: address forms, time limits, several
// addresses per host, and the TLS client handshake under the same limit.

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/dial.hpp"
#include "engine/listener.hpp"
#include "engine/tls_dial.hpp"
#include "engine_support.hpp"
#include "gtest/gtest.h"

// g++ 12 takes the sized delete of Asio's coroutine frames for a mismatch
// when it inlines a coroutine's start into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

using namespace enginetest;
using namespace std::chrono_literals;

template <class T>
asio::awaitable<void> fulfil(std::promise<T>& promise, asio::awaitable<T> task) {
  promise.set_value(co_await std::move(task));
}

// Runs `task` on the worker and waits for its result.
template <class T>
T await(IoThread& worker, asio::awaitable<T> task) {
  std::promise<T> promise;
  std::future<T> result = promise.get_future();
  asio::co_spawn(worker.io(), fulfil(promise, std::move(task)), asio::detached);
  if (result.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the engine did not finish";
    std::abort();
  }
  return result.get();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A port on which nothing listens (just released).
uint16_t closedPort(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

std::string loopbackText(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(DialTcp, ReportsARefusedConnection) {
  IoThread worker;
  const uint16_t port = closedPort(worker.io());
  auto got = await(worker, dialTcp(loopbackText(port), std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_TRUE(contains(got.error().text, "connect 127.0.0.1:" + std::to_string(port)))
      << got.error().text;
  EXPECT_TRUE(contains(got.error().text, "refused")) << got.error().text;
}

TEST(DialTcp, ANegativeTimeLimitFailsWithoutConnecting) {
  IoThread worker;
  tcp::acceptor listener(worker.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto got =
      await(worker, dialTcp(loopbackText(listener.local_endpoint().port()), dialDeadline(-1)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(contains(got.error().text, "time limit passed")) << got.error().text;
  listener.non_blocking(true);
  std::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
}

// A listener whose accept queue is full: further connection attempts get
// no answer at all, like a black-holed address.
struct Unanswering {
  Unanswering() {
    listener = Fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    // Non-blocking: only the first of these completes, the others hang.
    for (int i = 0; i < 3; ++i) {
      Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      const int started = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      EXPECT_TRUE(started == 0 || errno == EINPROGRESS);
      fillers.push_back(std::move(filler));
    }
  }
  Fd listener;
  uint16_t port = 0;
  std::vector<Fd> fillers;
};

TEST(DialTcp, GivesUpWhenTheTimeLimitPasses) {
  IoThread worker;
  Unanswering backend;
  auto got = await(
      worker, dialTcp(loopbackText(backend.port), Clock::now() + std::chrono::milliseconds(300)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(contains(got.error().text, "time limit passed")) << got.error().text;
}

struct ReachCase {
  std::string host;        // as written in the configuration
  std::string listenOnly;  // the one address that accepts
};

// Host names are resolved, and every address of a host is tried in turn.
TEST(DialTcp, ReachesAHostOnWhicheverAddressAccepts) {
  const std::vector<ReachCase> cases = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"", "::1"},  // the local system: 127.0.0.1 refuses, ::1 answers
  };
  IoThread worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    tcp::acceptor listener(worker.io(), tcp::endpoint(asio::ip::make_address(c.listenOnly), 0));
    auto got = await(worker, dialTcp(joinHostPort(c.host, listener.local_endpoint().port()),
                                     Clock::now() + 30s));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->remote_endpoint().address(), asio::ip::make_address(c.listenOnly));
  }
}

struct ListenCase {
  std::string host;
  std::vector<std::string> reachableOn;
};

TEST(ListenOn, ListensWhereTheAddressSays) {
  const std::vector<ListenCase> cases = {
      {"", {"127.0.0.1", "::1"}},  // every local address, both families
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"localhost", {"127.0.0.1"}},
  };
  IoThread worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto acceptor = await(worker, listenOn(joinHostPort(c.host, 0)));
    ASSERT_TRUE(acceptor) << acceptor.error().text;
    const uint16_t port = acceptor->local_endpoint().port();
    for (const auto& where : c.reachableOn) {
      tcp::socket client(worker.io());
      std::error_code ec;
      client.connect({asio::ip::make_address(where), port}, ec);
      EXPECT_FALSE(ec) << where << ": " << ec.message();
    }
  }
}

TEST(ListenOn, RefusesAddressesThatCannotBeListenedOn) {
  IoThread worker;
  tcp::acceptor taken(worker.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string takenText = loopbackText(taken.local_endpoint().port());
  for (const std::string& text :
       {std::string("[[::1]]:0"), joinHostPort("[::1]", 0), std::string("127.0.0.1:65536"),
        std::string("127.0.0.1:-1"), takenText}) {
    SCOPED_TRACE(text);
    auto acceptor = await(worker, listenOn(text));
    ASSERT_FALSE(acceptor);
    EXPECT_TRUE(contains(acceptor.error().text, text)) << acceptor.error().text;
  }
}

// A TLS backend on a listener of the test: accepts one connection and runs
// the server handshake on it.
class TlsBackend {
 public:
  explicit TlsBackend(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), thread_([this] {
          std::error_code ec;
          tcp::socket socket = acceptor_.accept(ec);
          if (ec) return;
          peer_ = Fd(socket.release());
          SslPtr ssl = peerSsl(ctx_.get(), peer_.get(), true);
          SSL_accept(ssl.get());
        }) {}
  ~TlsBackend() {
    std::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::shared_ptr<SSL_CTX> ctx_ = serverContext();
  tcp::acceptor acceptor_;
  Fd peer_;
  std::thread thread_;
};

Tunnel tlsTunnel(uint16_t port, const std::string& serverVerify, const std::string& serverName) {
  Tunnel tunnel;
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = port;
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.ServerVerify = serverVerify;
  tunnel.Connect.ServerName = serverName;
  tunnel.Connect.CACerts = {"ca.pem"};
  tunnel.Connect.CADatas = {CertItem{"ca.pem", TestIdentity::get().certPem()}};
  return tunnel;
}

struct TlsDialCase {
  std::string serverVerify;
  std::string serverName;
  std::string failure;  // empty: the dial succeeds
};

TEST(DialTls, VerifiesTheBackendAndReportsWhyAHandshakeFailed) {
  const std::vector<TlsDialCase> cases = {
      {"", "", ""},  // the certificate names 127.0.0.1 and its issuer is in the CA text
      {"", "localhost", ""},
      {"skip", "wrong.example", ""},
      {"", "wrong.example", "hostname mismatch"},
  };
  IoThread worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverVerify + " " + c.serverName);
    TlsBackend backend(worker.io());
    const Tunnel tunnel = tlsTunnel(backend.port(), c.serverVerify, c.serverName);
    auto got = await(worker, dialTls(tunnel, Clock::now() + 30s, Reporter(true)));
    if (c.failure.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(contains(got.error().text, c.failure)) << got.error().text;
    }
  }
}

TEST(DialTls, TheHandshakeSharesTheTimeLimitOfTheConnection) {
  IoThread worker;
  // Accepts TCP connections (the kernel does) but never speaks TLS.
  tcp::acceptor silent(worker.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Tunnel tunnel = tlsTunnel(silent.local_endpoint().port(), "skip", "");
  auto got = await(worker, dialTls(tunnel, Clock::now() + 300ms, Reporter(true)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(contains(got.error().text, "TLS handshake: time limit passed")) << got.error().text;
}

}  // namespace
}  // namespace qm
