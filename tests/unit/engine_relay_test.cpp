// The relay over real loopback connections: the engine's ends run on a
// worker thread, the test drives the client's and the backend's ends.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/relay.hpp"
#include "engine/socket_tuning.hpp"
#include "engine_support.hpp"
#include "gtest/gtest.h"

// g++ 12 takes the sized delete of Asio's coroutine frames for a mismatch
// when it inlines a coroutine's start into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

using namespace enginetest;

enum class Kind { Plain, Tls };

// Waits until `flag` is set, at most the patience limit; its value then.
bool becomesTrue(const std::atomic<bool>& flag) {
  const auto deadline = Clock::now() + kPatience;
  while (!flag && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return flag;
}

const char* kindName(Kind k) {
  return k == Kind::Plain ? "plain" : "tls";
}

// A relay between a client and a backend, each plain or TLS. The relay's
// client end is a TLS server, its backend end a TLS client, as in a tunnel.
class Relay {
 public:
  Relay(Kind client, Kind backend)
      : client_(connectLoopback(worker_.io())), backend_(connectLoopback(worker_.io())) {
    if (client == Kind::Tls) clientSsl_ = peerSsl(clientCtx_.get(), clientFd(), false);
    if (backend == Kind::Tls) backendSsl_ = peerSsl(serverCtx_.get(), backendFd(), true);
    asio::post(worker_.io(), [this, client, backend] { start(client, backend); });
  }

  int clientFd() const { return client_.peer.get(); }
  int backendFd() const { return backend_.peer.get(); }
  SSL* clientSsl() const { return clientSsl_.get(); }
  SSL* backendSsl() const { return backendSsl_.get(); }

  // Makes the client's end send a reset instead of an orderly end.
  void resetClient() {
    const linger reset{1, 0};
    ::setsockopt(clientFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    clientSsl_.reset();
    client_.peer.reset();
  }

  // Ends the client's TCP connection cleanly; with TLS, without a
  // close_notify first.
  void endClientWithoutCloseNotify() { ::shutdown(clientFd(), SHUT_WR); }

  // True once the relay has ended, both directions done and its ticket let
  // go, within the patience limit.
  bool finished() const { return becomesTrue(ended_->done); }

 private:
  TlsStream tls(tcp::socket socket, SSL_CTX* ctx, TlsStream::Role role) {
    auto stream = TlsStream::open(std::move(socket), ctx, role, true);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // On the worker, as a tunnel's connection task would.
  void start(Kind client, Kind backend) {
    tcp::socket c = std::move(client_.engine);
    tcp::socket b = std::move(backend_.engine);
    const auto server = TlsStream::Role::Server;
    const auto dialer = TlsStream::Role::Client;
    ConnectionTicket ticket{{}, {}, ConnectionLife(ended_, std::make_unique<ConnectionRecord>())};
    if (client == Kind::Plain && backend == Kind::Plain) {
      pipeAndClose(PlainStream(std::move(c)), PlainStream(std::move(b)), {}, std::move(ticket));
    } else if (client == Kind::Plain) {
      pipeAndClose(PlainStream(std::move(c)), tls(std::move(b), clientCtx_.get(), dialer), {},
                   std::move(ticket));
    } else if (backend == Kind::Plain) {
      pipeAndClose(tls(std::move(c), serverCtx_.get(), server), PlainStream(std::move(b)), {},
                   std::move(ticket));
    } else {
      pipeAndClose(tls(std::move(c), serverCtx_.get(), server),
                   tls(std::move(b), clientCtx_.get(), dialer), {}, std::move(ticket));
    }
  }

  // Told when the relay lets its ticket go.
  struct EndSink : ConnectionEvents {
    void accepted() override {}
    void ended(const ConnectionRecord& /*record*/) override { done = true; }
    std::atomic<bool> done{false};
  };

  std::shared_ptr<SSL_CTX> serverCtx_ = serverContext();
  std::shared_ptr<SSL_CTX> clientCtx_ = clientContext();
  IoThread worker_;
  Connection client_;
  Connection backend_;
  SslPtr clientSsl_;
  SslPtr backendSsl_;
  std::shared_ptr<EndSink> ended_ = std::make_shared<EndSink>();
};

// Sends `up` from the client and `down` from the backend at the same time and
// checks that each side received exactly the other's bytes.
void expectBothWays(Relay& relay, const std::string& up, const std::string& down) {
  std::string atBackend;
  std::thread backend(
      [&] { atBackend = exchange(relay.backendFd(), relay.backendSsl(), down, up.size()); });
  const std::string atClient = exchange(relay.clientFd(), relay.clientSsl(), up, down.size());
  backend.join();
  EXPECT_EQ(atBackend.size(), up.size());
  EXPECT_TRUE(atBackend == up) << "client-to-backend bytes differ";
  EXPECT_EQ(atClient.size(), down.size());
  EXPECT_TRUE(atClient == down) << "backend-to-client bytes differ";
}

// Ends a peer's sending side: with TLS a close_notify first.
void stopsSending(int fd, SSL* ssl) {
  if (ssl != nullptr) SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
}

void clientStopsSending(Relay& relay) {
  stopsSending(relay.clientFd(), relay.clientSsl());
}

// Reads until the connection ends; true when it ended with a reset.
bool seesReset(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }
  return false;
}

struct FlowCase {
  Kind client;
  Kind backend;
  size_t size;
};

class RelayFlow : public ::testing::TestWithParam<FlowCase> {};

// The client's end reaches the backend, which answers after it; the answer
// reaches the client whole, and the backend's end closes the pair.
TEST_P(RelayFlow, CopiesBothWaysAndRelaysTheAnswerAfterTheClientStoppedSending) {
  const FlowCase c = GetParam();
  Relay relay(c.client, c.backend);
  expectBothWays(relay, pattern(c.size, 1), pattern(c.size, 2));

  clientStopsSending(relay);
  EXPECT_EQ(exchange(relay.backendFd(), relay.backendSsl(), "", 1), "");
  const std::string answer = pattern(c.size, 9);
  std::thread backend([&] {
    exchange(relay.backendFd(), relay.backendSsl(), answer, 0);
    stopsSending(relay.backendFd(), relay.backendSsl());
  });
  const std::string atClient = exchange(relay.clientFd(), relay.clientSsl(), "", answer.size());
  backend.join();
  EXPECT_EQ(atClient.size(), answer.size());
  EXPECT_TRUE(atClient == answer) << "the answer differs";
  EXPECT_TRUE(seesEnd(relay.clientFd()));
  EXPECT_TRUE(relay.finished());
}

std::vector<FlowCase> flowCases() {
  std::vector<FlowCase> cases;
  for (Kind client : {Kind::Plain, Kind::Tls}) {
    for (Kind backend : {Kind::Plain, Kind::Tls}) {
      for (size_t size : {size_t{1}, size_t{64} * 1024 + 7, size_t{3} * 1024 * 1024}) {
        cases.push_back({client, backend, size});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayFlow, ::testing::ValuesIn(flowCases()),
                         [](const auto& info) {
                           return std::string(kindName(info.param.client)) + "_to_" +
                                  kindName(info.param.backend) + "_" +
                                  std::to_string(info.param.size);
                         });

class RelayEnd : public ::testing::TestWithParam<Kind> {};

TEST_P(RelayEnd, ABackendThatClosesFirstEndsTheRelayWhenTheClientEndsToo) {
  Relay relay(GetParam(), GetParam());
  expectBothWays(relay, "request", "answer");
  stopsSending(relay.backendFd(), relay.backendSsl());
  EXPECT_EQ(exchange(relay.clientFd(), relay.clientSsl(), "", 1), "");
  // The client may still send after the backend's end.
  EXPECT_EQ(exchange(relay.clientFd(), relay.clientSsl(), "more", 0), "");
  EXPECT_EQ(exchange(relay.backendFd(), relay.backendSsl(), "", 4), "more");
  clientStopsSending(relay);
  EXPECT_TRUE(seesEnd(relay.backendFd()));
  EXPECT_TRUE(relay.finished());
}

TEST_P(RelayEnd, AClientResetMidStreamEndsTheRelay) {
  Relay relay(GetParam(), GetParam());
  expectBothWays(relay, pattern(size_t{100} * 1024, 3), pattern(size_t{100} * 1024, 4));
  // The backend keeps sending while the client goes away.
  std::thread backend(
      [&] { exchange(relay.backendFd(), relay.backendSsl(), pattern(8 << 20, 5), 0); });
  relay.resetClient();
  backend.join();
  EXPECT_TRUE(seesEnd(relay.backendFd()));
  EXPECT_TRUE(relay.finished());
}

TEST_P(RelayEnd, AClientResetReachesTheBackendAsAReset) {
  Relay relay(GetParam(), GetParam());
  expectBothWays(relay, pattern(size_t{100} * 1024, 3), pattern(size_t{100} * 1024, 4));
  relay.resetClient();
  EXPECT_TRUE(seesReset(relay.backendFd()));
  EXPECT_TRUE(relay.finished());
}

TEST(RelayTls, AClientThatEndsWithoutCloseNotifyReachesTheBackendAsAReset) {
  Relay relay(Kind::Tls, Kind::Plain);
  expectBothWays(relay, "upload, first part", "ok");
  relay.endClientWithoutCloseNotify();
  EXPECT_TRUE(seesReset(relay.backendFd()));
  EXPECT_TRUE(relay.finished());
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayEnd, ::testing::Values(Kind::Plain, Kind::Tls),
                         [](const auto& info) { return std::string(kindName(info.param)); });

TEST(RelayTls, AFailedClientHandshakeClosesBothConnections) {
  Relay relay(Kind::Tls, Kind::Plain);
  const std::string notTls = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(relay.clientFd(), notTls.data(), notTls.size(), 0),
            static_cast<ssize_t>(notTls.size()));
  EXPECT_TRUE(seesEnd(relay.backendFd()));
  EXPECT_TRUE(seesEnd(relay.clientFd()));
  EXPECT_TRUE(relay.finished());
}

// With no descriptor left for splice pipes, plain connections are copied
// through a buffer instead, for the rest of the connection.
TEST(RelayPlain, CopiesWithoutPipesWhenNoDescriptorIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with it open descriptors to
  // validate memory, and report false errors in a process that has none.
  GTEST_SKIP() << "needs a process without sanitizer runtimes";
#endif
  Relay relay(Kind::Plain, Kind::Plain);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const int probe = ::dup(0);
  const bool exhausted = probe < 0;
  if (probe >= 0) ::close(probe);
  // A first byte each way makes both copiers look for a pipe, now that none
  // can be had; the limit is kept only that long.
  char byte = 0;
  const bool primed = ::send(relay.clientFd(), "u", 1, 0) == 1 &&
                      ::send(relay.backendFd(), "d", 1, 0) == 1 &&
                      ::recv(relay.backendFd(), &byte, 1, MSG_WAITALL) == 1 && byte == 'u' &&
                      ::recv(relay.clientFd(), &byte, 1, MSG_WAITALL) == 1 && byte == 'd';
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(exhausted) << "the limit leaves descriptors free";
  ASSERT_TRUE(primed);

  expectBothWays(relay, pattern(size_t{300} * 1024, 6), pattern(size_t{300} * 1024, 7));
  clientStopsSending(relay);
  EXPECT_TRUE(seesEnd(relay.backendFd()));
  stopsSending(relay.backendFd(), relay.backendSsl());
  EXPECT_TRUE(seesEnd(relay.clientFd()));
  EXPECT_TRUE(relay.finished());
}

int corkOf(int fd) {
  int corked = -1;
  socklen_t length = sizeof corked;
  ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &length);
  return corked;
}

// What a client sees of a server stream that writes `total` bytes in one
// call: the sizes of the TLS records, and whether the server's socket is
// left corked afterwards (its last partial segment would then wait).
struct Burst {
  std::vector<size_t> sizes;
  int corkedAfter = -1;
};

Burst writeBurst(bool dynamicRecordSizing, size_t total) {
  IoThread worker;
  Connection conn = connectLoopback(worker.io());
  auto serverCtx = serverContext();
  auto clientCtx = clientContext();
  SslPtr client = peerSsl(clientCtx.get(), conn.peer.get(), false);
  std::vector<size_t> sizes;
  SSL_set_msg_callback(
      client.get(), [](int write, int, int type, const void* buf, size_t len, SSL* ssl, void* arg) {
        const auto* header = static_cast<const unsigned char*>(buf);
        if (write != 0 || type != SSL3_RT_HEADER || len != 5 || !SSL_is_init_finished(ssl)) return;
        if (header[0] != SSL3_RT_APPLICATION_DATA) return;
        static_cast<std::vector<size_t>*>(arg)->push_back(size_t{header[3]} << 8 | header[4]);
      });
  SSL_set_msg_callback_arg(client.get(), &sizes);

  const std::string payload = pattern(total, 8);
  auto stream = TlsStream::open(std::move(conn.engine), serverCtx.get(), TlsStream::Role::Server,
                                dynamicRecordSizing);
  EXPECT_TRUE(stream.has_value());
  std::atomic<bool> written{false};
  std::atomic<bool> done{false};
  asio::co_spawn(
      worker.io(),
      [&]() -> asio::awaitable<void> {
        uint64_t counted = 0;
        written = static_cast<bool>(co_await stream->writeAll(payload, counted)) &&
                  counted == payload.size();
      },
      [&](const std::exception_ptr&) { done = true; });
  const std::string got = exchange(conn.peer.get(), client.get(), "", total);
  EXPECT_TRUE(got == payload);
  becomesTrue(done);
  EXPECT_TRUE(written);
  return {sizes, corkOf(stream->socket().native_handle())};
}

TEST(TlsStreamRecords, DynamicRecordSizingStartsSmallThenGoesFullSize) {
  const std::vector<size_t> sizes = writeBurst(true, size_t{256} * 1024).sizes;
  ASSERT_FALSE(sizes.empty());
  // Record lengths include the AEAD overhead (under 64 bytes).
  size_t plaintext = 0;
  size_t i = 0;
  for (; i < sizes.size() && plaintext < TlsStream::kSmallRecordBytes; ++i) {
    EXPECT_LE(sizes[i], TlsStream::kSmallRecord + 64) << "record " << i;
    plaintext += TlsStream::kSmallRecord;
  }
  ASSERT_LT(i, sizes.size());
  EXPECT_GT(sizes[i], size_t{16} * 1024);
}

TEST(TlsStreamRecords, WithoutDynamicRecordSizingRecordsAreFullSizeFromTheStart) {
  const std::vector<size_t> sizes = writeBurst(false, size_t{256} * 1024).sizes;
  ASSERT_FALSE(sizes.empty());
  EXPECT_GT(sizes.front(), size_t{16} * 1024);
}

// A burst of full records goes out corked; the end of the write must uncork,
// or its tail would wait for the kernel's cork timer.
TEST(TlsStreamRecords, ABurstLeavesTheSocketUncorked) {
  for (const bool dynamicRecordSizing : {false, true}) {
    EXPECT_EQ(writeBurst(dynamicRecordSizing, size_t{256} * 1024).corkedAfter, 0)
        << "dynamic record sizing " << dynamicRecordSizing;
  }
}

// The kernel's tcp_info goes on where glibc's ends, with segment counters.
struct TcpInfo {
  tcp_info known;
  uint64_t pacingRate;
  uint64_t maxPacingRate;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
  uint32_t segsOut;
  uint32_t segsIn;
  uint32_t notsentBytes;
  uint32_t minRtt;
  uint32_t dataSegsIn;
  uint32_t dataSegsOut;
};

// The segments a socket has sent, by the kernel's count: all of them, and
// those that carried data.
struct SegmentsOut {
  uint32_t all = 0;
  uint32_t data = 0;
};

SegmentsOut segmentsOut(int fd) {
  TcpInfo info{};
  socklen_t length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  EXPECT_EQ(length, sizeof info) << "the kernel counts no segments";
  return {info.segsOut, info.dataSegsOut};
}

// OpenSSL writes each session ticket on its own and the close_notify before
// the end of the stream: a segment each would wake the client for each. The
// server's end leaves its socket uncorked after both.
TEST(TlsStreamSegments, TicketsAndTheEndOfTheStreamLeaveInOneSegmentEach) {
  IoThread worker;
  Connection conn = connectLoopback(worker.io());
  auto serverCtx = serverContext();
  SSL_CTX_clear_options(serverCtx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(serverCtx.get(), 2);
  auto clientCtx = clientContext();
  SSL_CTX_set_session_cache_mode(clientCtx.get(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(clientCtx.get(), [](SSL* ssl, SSL_SESSION*) {
    ++*static_cast<int*>(SSL_get_app_data(ssl));
    return 0;
  });
  SslPtr client = peerSsl(clientCtx.get(), conn.peer.get(), false);
  int tickets = 0;
  SSL_set_app_data(client.get(), &tickets);

  // As the listener leaves an accepted socket: without Nagle's delay.
  tuneSocket(conn.engine.native_handle(), std::nullopt);
  auto stream =
      TlsStream::open(std::move(conn.engine), serverCtx.get(), TlsStream::Role::Server, true);
  ASSERT_TRUE(stream.has_value());
  struct Seen {
    SegmentsOut handshake;
    SegmentsOut end;
    int corkedAfterHandshake = -1;
    int corkedAfterEnd = -1;
    bool ended = false;
  } seen;
  std::atomic<bool> done{false};
  asio::co_spawn(
      worker.io(),
      [&]() -> asio::awaitable<void> {
        const int fd = stream->socket().native_handle();
        if (!co_await stream->handshake()) co_return;
        seen.handshake = segmentsOut(fd);
        seen.corkedAfterHandshake = corkOf(fd);
        const std::optional<Status> ended = stream->shutdownWriteNow();
        seen.end = segmentsOut(fd);
        seen.corkedAfterEnd = corkOf(fd);
        seen.ended = ended && *ended;
      },
      [&](const std::exception_ptr&) { done = true; });
  // Drives the client's handshake and reads until the close_notify.
  EXPECT_EQ(exchange(conn.peer.get(), client.get(), "", 1), "");
  becomesTrue(done);
  ASSERT_TRUE(seen.ended);
  EXPECT_EQ(tickets, 2);
  EXPECT_EQ(seen.handshake.data, 2u) << "the server's flight, then both tickets";
  EXPECT_EQ(seen.end.all - seen.handshake.all, 1u) << "the close_notify and the end together";
  EXPECT_EQ(seen.corkedAfterHandshake, 0);
  EXPECT_EQ(seen.corkedAfterEnd, 0);
}

}  // namespace
}  // namespace qm
