#include "engine/workers.hpp"

#include <sched.h>

#include <algorithm>

namespace qm {
namespace {

thread_local size_t currentWorker = 0;

}  // namespace

WorkerPool::WorkerPool(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([ctx = contexts_[i].get(), i] {
      currentWorker = i;
      ctx->run();
    });
  }
}

WorkerPool::~WorkerPool() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

asio::io_context& WorkerPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

// The CPUs this process may run on, which a cpuset, `taskset` or a unit's
// CPUAffinity= can make fewer than the machine has: workers beyond them
// only take turns on the same CPUs.
size_t defaultWorkerCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t workerIndex() {
  return currentWorker;
}

}  // namespace qm
