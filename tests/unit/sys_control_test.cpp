/*
 * Tests the reload control channel in three layers: frames over a connected pair of sockets, the
 * names and peer credentials of abstract Unix sockets, and whole conversations between ControlCall
 * and answerOneClient. Tests that involve another user fork a child that gives up root; they are
 * skipped unless run as root. Such a child reports through its exit status, because a failed
 * expectation inside it would not reach the parent's test result.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "sys/control_conversation.hpp"
#include "sys/control_frame.hpp"
#include "sys/control_socket.hpp"

namespace qm {
namespace {

using std::chrono::milliseconds;

// A limit for runs that go wrong: a hang becomes a failure after 20 seconds.
constexpr milliseconds kLong{20000};
// Used as both user and group id. The expected error texts below spell out 65534, so they change
// with it.
constexpr uid_t kNobody = 65534;

// Abstract names are shared across a network namespace, so the process id keeps simultaneous runs
// apart. Within one process, `what` must differ between sockets that are open together.
std::string uniqueName(const std::string& what) {
  return "qm-test/" + what + "/" + std::to_string(::getpid());
}

struct Pair {
  UniqueFd a, b;
};

Pair socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Goes around sendFrame so that a test can put malformed or unfinished frames on the wire.
void writeRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A child process that gives up root for user nobody, listens on `bound`
// (the socket its parent bound) and then runs `body`, whose result is its
// exit status. Returns once the child listens.
template <class Body>
pid_t listenAsNobody(int bound, Body body) {
  // Carries one byte from the child once it listens; a parent that connected earlier would be
  // refused.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  // The child leaves through _exit on every path, so the exit handlers and buffered output it
  // inherited from the parent do not run a second time.
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first, since setgid is no longer permitted once setuid has given up root.
    // Listening comes last because the kernel records the listener's credentials at that call.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || !listenControl(bound)) ::_exit(1);
    if (::write(ready[1], "L", 1) != 1) ::_exit(1);
    ::_exit(body());
  }
  ::close(ready[1]);
  char listening = 0;
  // The parent's write end is closed by now, so a child that died early gives end of file and a
  // failure here, not an endless wait.
  if (::read(ready[0], &listening, 1) != 1) ADD_FAILURE() << "the child did not listen";
  ::close(ready[0]);
  return child;
}

// The exit status of a child, or 100 when it did not exit.
int exitStatus(pid_t child) {
  int status = 0;
  // 100 and 101 lie outside the statuses the child bodies return, so neither passes for a verdict.
  if (::waitpid(child, &status, 0) != child) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ControlFrame, RoundTripsEmptySmallAndLargeBodies) {
  Pair p = socketPair();
  // Larger than the socket buffers: the writer must wait for the reader.
  const std::string large(8 << 20, 'q');
  const std::string bodies[] = {"", "applied\n3 tunnels", large};
  // Three frames follow each other on one stream, so a reader that took a byte too many or too few
  // would misread the next one.
  std::thread writer([&] {
    for (const auto& body : bodies)
      EXPECT_TRUE(sendFrame(p.a.get(), FrameKind::Reload, body, kLong));
  });
  for (const auto& body : bodies) {
    auto frame = receiveFrame(p.b.get(), kLong);
    ASSERT_TRUE(frame) << frame.error().text;
    EXPECT_EQ(frame->kind, FrameKind::Reload);
    EXPECT_EQ(frame->body.size(), body.size());
    // Compared as a bool, so a mismatch does not print 8 MiB of text.
    EXPECT_TRUE(frame->body == body);
  }
  writer.join();
}

TEST(ControlFrame, MalformedOrCutFramesAreErrors) {
  // A frame is a four-byte length in network order, a kind byte and the body, and the length
  // counts the kind byte: 2 covers "Xy". A length of 0 leaves no room for a kind, and 0x04000001
  // is 67108865, one more than 64 MiB. The explicit sizes keep the zero bytes, at which a plain
  // literal would end.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\0\0\0\x05Rab", 7), "the control channel closed early"},
      {std::string("\0\0", 2), "the control channel closed early"},
      {std::string("\0\0\0\x02Xy", 6), "unknown control message"},
      {std::string("\0\0\0\0R", 5), "control message of 0 bytes"},
      {std::string("\x04\0\0\x01R", 5), "control message of 67108865 bytes"},
  };
  for (const auto& c : cases) {
    Pair p = socketPair();
    writeRaw(p.a.get(), c.bytes);
    // Bytes already written stay readable; after them the reader meets the end of the stream.
    p.a.reset();
    auto frame = receiveFrame(p.b.get(), kLong);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text, c.error);
  }
}

TEST(ControlFrame, SilentPeerTimesOut) {
  Pair p = socketPair();
  // Announces 3 bytes and sends none. The sending end stays open, so only the time limit can end
  // the wait.
  writeRaw(p.a.get(), std::string("\0\0\0\x03", 4));
  auto frame = receiveFrame(p.b.get(), milliseconds(50));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().sysErrno, ETIMEDOUT);
}

TEST(ControlSocket, RefusesUntilListeningAndHoldsItsName) {
  const std::string name = uniqueName("listen");
  auto bound = bindControl(name);
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(abstractName(bound->get()), name);

  // Binding alone reserves the name, so a second bind fails, but connections are refused until the
  // socket listens.
  auto early = connectControl(name);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().sysErrno, ECONNREFUSED);
  auto second = bindControl(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysErrno, EADDRINUSE);

  ASSERT_TRUE(listenControl(bound->get()));
  auto client = connectControl(name);
  ASSERT_TRUE(client) << client.error().text;
  // The connection already waits in the listen queue, so this single thread can connect first and
  // accept afterwards.
  UniqueFd server(::accept4(bound->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  for (int fd : {client->get(), server.get()}) {
    auto cred = peerCredentials(fd);
    ASSERT_TRUE(cred) << cred.error().text;
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::getuid());
  }
  EXPECT_EQ(abstractName(client->get()), std::nullopt);
}

TEST(ControlSocket, OnlyAbstractStreamSocketsHaveAName) {
  Pair p = socketPair();
  EXPECT_EQ(abstractName(p.a.get()), std::nullopt);
  UniqueFd dgram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(abstractName(dgram.get()), std::nullopt);
  EXPECT_EQ(abstractName(1000), std::nullopt);  // not a descriptor
}

// Clients see the process that listened; a launcher that listened as root
// and handed the socket to a daemon of another user is what both see.
TEST(ControlSocket, ClientsSeeTheProcessThatListened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  {
    const std::string name = uniqueName("handover");
    auto bound = bindControl(name);
    ASSERT_TRUE(bound);
    const pid_t child = listenAsNobody(bound->get(), [&] {
      UniqueFd conn(::accept(bound->get(), nullptr, nullptr));
      auto cred = peerCredentials(conn.get());
      // The client is root: trusted by a process of any user.
      return cred && cred->uid == 0 && trustedPeer(cred->uid, kNobody) ? 0 : 2;
    });
    auto client = connectControl(name);
    ASSERT_TRUE(client) << client.error().text;
    auto cred = peerCredentials(client->get());
    ASSERT_TRUE(cred);
    // The parent bound the socket, yet the client sees the child, because the child made the
    // listen call.
    EXPECT_EQ(cred->pid, child);
    EXPECT_EQ(cred->uid, kNobody);
    EXPECT_EQ(exitStatus(child), 0);
  }
  // The opposite order: this process listens as root before the fork, and the child only accepts.
  // Clients then see this process.
  const std::string name = uniqueName("listened");
  auto bound = bindControl(name);
  ASSERT_TRUE(bound);
  ASSERT_TRUE(listenControl(bound->get()));
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    // Asked on the listening socket itself, the credentials are those of whoever listened, so the
    // child learns which process started it.
    auto starter = peerCredentials(bound->get());
    UniqueFd conn(::accept(bound->get(), nullptr, nullptr));
    auto client = peerCredentials(conn.get());
    ::_exit(starter && starter->uid == 0 && starter->pid == ::getppid() && client &&
                    client->uid == 0
                ? 0
                : 2);
  }
  auto client = connectControl(name);
  ASSERT_TRUE(client) << client.error().text;
  auto cred = peerCredentials(client->get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, 0u);
  EXPECT_EQ(exitStatus(daemon), 0);
}

TEST(ControlSocket, TrustIsRootOrTheExpectedUser) {
  const struct {
    uid_t peer, expected;
    bool trusted;
  } cases[] = {
      {0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {1000, 0, false}, {0, 0, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(trustedPeer(c.peer, c.expected), c.trusted) << c.peer << " " << c.expected;
  }
}

// A listening channel and a server thread that answers one client.
class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bindControl(name);
    ASSERT_TRUE(bound) << bound.error().text;
    listener = std::move(*bound);
    ASSERT_TRUE(listenControl(listener.get()));
  }
  // Answers one client on its own thread. The first callback supplies the greeting's body; the
  // second stores the configuration, and its result becomes the Applied or Refused answer. The
  // thread writes served and received, so read them only after joining it.
  void serve(Result<std::string> verdict) {
    server = std::thread([this, verdict] {
      served = answerOneClient(listener.get(), ::geteuid(),
                               {[] { return std::string("d1\nd2\n"); },
                                [this, verdict](std::string& configuration) {
                                  received = configuration;
                                  return verdict;
                                }});
    });
  }
  void TearDown() override {
    // A failed ASSERT leaves the test before its own join, and destroying a thread that is still
    // joinable ends the process.
    if (server.joinable()) server.join();
  }

  const std::string name = uniqueName("conversation");
  UniqueFd listener;
  std::thread server;
  Status served;
  std::string received;
};

TEST_F(Conversation, AppliedOrRefusedVerdictReachesTheClient) {
  for (const Result<std::string>& verdict :
       {Result<std::string>("3 tunnels"), Result<std::string>(fail("restart needed"))}) {
    serve(verdict);
    const uid_t me[] = {::geteuid()};
    auto call = ControlCall::open(name, me);
    ASSERT_TRUE(call) << call.error().text;
    EXPECT_EQ(call->server().pid, ::getpid());
    auto hello = call->greeting();
    ASSERT_TRUE(hello) << hello.error().text;
    EXPECT_EQ(hello->kind, FrameKind::Hello);
    EXPECT_EQ(hello->body, "d1\nd2\n");
    auto answer = call->reload("{\"tunnels\": []}");
    ASSERT_TRUE(answer) << answer.error().text;
    // The join makes served and received ready to read, and it must come before the next round:
    // assigning to a joinable thread ends the process.
    server.join();
    EXPECT_TRUE(served) << served.error().text;
    EXPECT_EQ(received, "{\"tunnels\": []}");
    EXPECT_EQ(answer->kind, verdict ? FrameKind::Applied : FrameKind::Refused);
    EXPECT_EQ(answer->body, verdict ? *verdict : verdict.error().text);
  }
}

TEST_F(Conversation, NobodyListeningIsConnectionRefused) {
  const uid_t me[] = {::geteuid()};
  auto call = ControlCall::open(uniqueName("nobody-here"), me);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().sysErrno, ECONNREFUSED);
}

// Runs `body` as user nobody in a child process; its exit status.
template <class Body>
int asNobody(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 90 keeps a failed change of user apart from the bodies' own results.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
    ::_exit(body());
  }
  return exitStatus(pid);
}

TEST_F(Conversation, ClientOfAnotherUserIsRefusedBeforeAnythingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  serve(Result<std::string>("unused"));
  const int status = asNobody([this] {
    // The empty list still admits this server, which runs as root: user 0 is accepted without
    // being listed.
    auto call = ControlCall::open(name, {});
    if (!call) return 1;
    auto hello = call->greeting();
    return hello && hello->kind == FrameKind::Refused && hello->body == "permission denied" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  server.join();
  // The refusal came before the reload callback could run, so received stays empty.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text, "user 65534 may not reload this process");
  EXPECT_EQ(received, "");
}

TEST_F(Conversation, ServerOfAnotherUserGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // The impostor holds the name first; the client expects a server of user 1000 or 1001.
  listener.reset();
  // The fixture's listener had to be closed first, or this bind would find the name in use.
  auto squatted = bindControl(name);
  ASSERT_TRUE(squatted);
  const pid_t impostor = listenAsNobody(squatted->get(), [&] {
    UniqueFd conn(::accept(squatted->get(), nullptr, nullptr));
    char byte;
    return ::read(conn.get(), &byte, 1) == 0 ? 0 : 2;  // end of stream, no data
  });
  {
    // The inner scope ends the client's side before the wait for the impostor, whose read returns
    // only on data or at end of stream.
    const uid_t expected[] = {1000, 1001};
    auto call = ControlCall::open(name, expected);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().text, "the process listening on @" + name + " (pid " +
                                     std::to_string(impostor) +
                                     ") runs as user 65534, not one of 0, 1000, 1001");
  }
  EXPECT_EQ(exitStatus(impostor), 0);
}

}  // namespace
}  // namespace qm
