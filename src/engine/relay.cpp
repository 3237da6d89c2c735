#include "engine/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "engine/buffered_copy.hpp"
#include "engine/splice_copy.hpp"

namespace qm {
namespace {

// The two connections of one relay, shared by its two copiers; whichever
// finishes first closes both.
template <class Client, class Backend>
struct Joined {
  Client client;
  Backend backend;
  bool closed = false;

  void closeBoth() {
    if (closed) return;
    closed = true;
    backend.close();
    client.close();
  }
};

template <class Src, class Dst>
asio::awaitable<void> copy(Src& src, Dst& dst) {
  co_await bufferedCopy(src, dst);
}

asio::awaitable<void> copy(PlainStream& src, PlainStream& dst) {
  co_await spliceCopy(src, dst);
}

template <class Client, class Backend>
asio::awaitable<void> backendToClient(std::shared_ptr<Joined<Client, Backend>> joined) {
  co_await copy(joined->backend, joined->client);
  joined->closeBoth();
}

// Both copiers run on the connection's own worker, so closing from either
// one is a plain call: a pending wait of the other ends with an error and
// its copier stops without touching the connections again.
template <class Client, class Backend>
asio::awaitable<void> relay(Client client, Backend backend) {
  auto joined = std::make_shared<Joined<Client, Backend>>(
      Joined<Client, Backend>{std::move(client), std::move(backend)});
  asio::co_spawn(co_await asio::this_coro::executor, backendToClient(joined), asio::detached);
  co_await copy(joined->client, joined->backend);
  joined->closeBoth();
}

}  // namespace

asio::awaitable<void> pipeAndClose(PlainStream client, PlainStream backend) {
  return relay(std::move(client), std::move(backend));
}
asio::awaitable<void> pipeAndClose(PlainStream client, TlsStream backend) {
  return relay(std::move(client), std::move(backend));
}
asio::awaitable<void> pipeAndClose(TlsStream client, PlainStream backend) {
  return relay(std::move(client), std::move(backend));
}
asio::awaitable<void> pipeAndClose(TlsStream client, TlsStream backend) {
  return relay(std::move(client), std::move(backend));
}

}  // namespace qm
