#include "engine/metrics_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  enum class Phase { Reading, Writing, Draining };

  UniqueFd fd;
  Clock::time_point deadline;
  Phase phase = Phase::Reading;
  std::string received;
  std::string answer;
  size_t sent = 0;
};

// Reads what has arrived; false once the client is done with (its end, an
// error, or the answer fully sent and the client gone).
bool readMore(Client& c, const HttpRoutes& routes) {
  char buffer[4096];
  for (;;) {
    const size_t room = c.phase == Client::Phase::Reading
                            ? std::min(sizeof buffer, kMaxRequestHead - c.received.size())
                            : sizeof buffer;
    const ssize_t n = ::recv(c.fd.get(), buffer, room, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    // Whatever follows the request is read only to be dropped: closing with
    // unread bytes would reset the connection and could cut the answer off.
    if (c.phase != Client::Phase::Reading) continue;
    c.received.append(buffer, static_cast<size_t>(n));
    const RequestHead head = readRequestHead(c.received);
    if (head.state == HeadState::Incomplete) continue;
    c.answer = answerBytes(answerTo(head, routes), head.method != "HEAD");
    c.received.clear();
    c.received.shrink_to_fit();
    c.phase = Client::Phase::Writing;
    return true;
  }
}

// Sends what the socket takes; false on an error.
bool writeMore(Client& c) {
  while (c.sent < c.answer.size()) {
    const ssize_t n = ::send(c.fd.get(), c.answer.data() + c.sent, c.answer.size() - c.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.sent += static_cast<size_t>(n);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  c.answer = {};
  c.phase = Client::Phase::Draining;
  return true;
}

// How long the listener rests when the process has no descriptor to spare,
// instead of waking at once for the same pending client.
constexpr std::chrono::milliseconds kAcceptRest{100};

// Takes every pending client; the time until which the listener rests, when
// a client could not be taken for want of resources.
std::optional<Clock::time_point> acceptAll(int listener, std::deque<Client>& clients) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        return Clock::now() + kAcceptRest;
      }
      return std::nullopt;
    }
    if (clients.size() >= kMaxClients) clients.pop_front();
    Client& c = clients.emplace_back();
    c.fd = UniqueFd(fd);
    c.deadline = Clock::now() + kClientTime;
  }
}

int pollTimeoutMs(const std::deque<Client>& clients, std::optional<Clock::time_point> rest) {
  std::optional<Clock::time_point> first = rest;
  for (const Client& c : clients) {
    if (!first || c.deadline < *first) first = c.deadline;
  }
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

MetricsServer::MetricsServer(UniqueFd listener, HttpRoutes routes)
    : listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      routes_(std::move(routes)) {
  ::fcntl(listener_.get(), F_SETFL, ::fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

MetricsServer::~MetricsServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void MetricsServer::serve() {
  std::deque<Client> clients;
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> rest;
  for (;;) {
    if (rest && Clock::now() >= *rest) rest.reset();
    // A resting listener is left out (a negative descriptor is not polled).
    fds.assign({{wake_.get(), POLLIN, 0}, {rest ? -1 : listener_.get(), POLLIN, 0}});
    for (const Client& c : clients) {
      const short events = c.phase == Client::Phase::Writing ? POLLOUT : POLLIN;
      fds.push_back({c.fd.get(), events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs(clients, rest));
    if (ready < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) return;
    const Clock::time_point now = Clock::now();
    // Each client's turn, by its place when the poll began; the ones done
    // with are dropped.
    std::deque<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      bool alive = now < c.deadline;
      if (alive && (revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          c.phase != Client::Phase::Writing) {
        alive = readMore(c, routes_);
      }
      if (alive && c.phase == Client::Phase::Writing &&
          ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 || c.sent == 0)) {
        alive = writeMore(c);
      }
      if (alive) kept.push_back(std::move(c));
    }
    clients = std::move(kept);
    if ((fds[1].revents & POLLIN) != 0) rest = acceptAll(listener_.get(), clients);
  }
}

}  // namespace qm
