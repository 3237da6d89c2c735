#include "engine/resolve.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/resolve_service.hpp"

namespace qm {
namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// A look-up that the waiting task may give up on. The service answers on its
// own thread; the answer is carried to the waiting worker only while the task
// still waits there, because once it has gone its worker's event queue may be
// gone too. Only the mutex, the flag and the executor are shared with that
// thread: the timer stays in the task's frame.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex) {}
  std::mutex mutex;
  bool waiting = true;                 // guarded by mutex
  asio::steady_timer* wake = nullptr;  // the task's timer, while waiting
  asio::any_io_executor executor;
  std::optional<LookupAnswer> answer;  // touched on the worker only
};

// Ends the wait when the task leaves by any way, even when its frame is
// destroyed with its event queue.
struct StopWaiting {
  std::shared_ptr<Waiter> waiter;
  ~StopWaiting() {
    std::lock_guard lock(waiter->mutex);
    waiter->waiting = false;
  }
};

ResolveService::Callback deliverTo(const std::shared_ptr<Waiter>& waiter) {
  return [waiter](const LookupAnswer& answer) {
    std::lock_guard lock(waiter->mutex);
    if (!waiter->waiting) return;
    asio::post(waiter->executor, [waiter, answer] {
      std::lock_guard workerLock(waiter->mutex);
      if (!waiter->waiting) return;
      waiter->answer = answer;
      waiter->wake->cancel();
    });
  };
}

Result<Endpoints> endpointsOf(const HostPort& target, const LookupAnswer& answer) {
  if (!answer) return fail("lookup " + target.host + ": " + answer.error().text);
  Endpoints out;
  for (const IpAddress& a : *answer) {
    if (a.family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(a.bytes.begin(), bytes.size(), bytes.begin());
      out.emplace_back(asio::ip::address_v4(bytes), target.port);
    } else {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(a.bytes.begin(), bytes.size(), bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, a.scope), target.port);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<Result<Endpoints>> resolveEndpoints(const HostPort& target, Deadline deadline) {
  if (target.host.empty()) {
    co_return Endpoints{{asio::ip::address_v4::loopback(), target.port},
                        {asio::ip::address_v6::loopback(), target.port}};
  }
  std::error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(target.host, literalError);
  if (!literalError) co_return Endpoints{{literal, target.port}};

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, deadline.value_or(Clock::time_point::max()));
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->wake = &wake;
  const StopWaiting leaving{waiter};
  if (std::optional<LookupAnswer> cached =
          ResolveService::shared().lookup(target.host, deliverTo(waiter))) {
    co_return endpointsOf(target, *cached);
  }
  co_await wake.async_wait(useTuple);
  if (const std::optional<LookupAnswer> answer = std::move(waiter->answer)) {
    co_return endpointsOf(target, *answer);
  }
  co_return fail("lookup " + target.host + ": time limit passed");
}

}  // namespace qm
