#include "engine/stop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/workers.hpp"

namespace qm {
namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> openCount{0};
std::atomic<int> openPeak{0};
thread_local int workerOpenCount = 0;

std::mutex listenersMutex;
std::vector<int> listeners;

// The pairs of the worker running on this thread.
thread_local CuttablePair* workerPairs = nullptr;

}  // namespace

void registerListener(int fd) {
  const std::scoped_lock lock(listenersMutex);
  listeners.push_back(fd);
  // A listener that came up after the stop began stops at once.
  if (stopping()) ::shutdown(fd, SHUT_RDWR);
}

void unregisterListener(int fd) {
  const std::scoped_lock lock(listenersMutex);
  std::erase(listeners, fd);
}

bool stopping() {
  return stopRequested.load(std::memory_order_relaxed);
}

void stopAccepting() {
  const std::scoped_lock lock(listenersMutex);
  stopRequested = true;
  // Shutting a listening socket down closes its queue (queued clients get a
  // reset) and wakes every accept on it with an error.
  for (int fd : listeners) ::shutdown(fd, SHUT_RDWR);
}

int openConnections() {
  return openCount.load();
}

int takeOpenPeak() {
  return openPeak.exchange(openCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

int openOnThisWorker() {
  return workerOpenCount;
}

OpenConnection::OpenConnection() {
  const int open = openCount.fetch_add(1, std::memory_order_relaxed) + 1;
  // Written only when above the peak: a store per connection would make the
  // peak's cache line travel between the workers on every accept.
  int peak = openPeak.load(std::memory_order_relaxed);
  while (open > peak && !openPeak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
  }
  ++workerOpenCount;
}

OpenConnection::OpenConnection(OpenConnection&& other) noexcept {
  other.counted_ = false;
}

OpenConnection::~OpenConnection() {
  if (!counted_) return;
  openCount.fetch_sub(1, std::memory_order_relaxed);
  --workerOpenCount;
}

CuttablePair::CuttablePair() : next_(workerPairs) {
  if (next_ != nullptr) next_->prev_ = this;
  workerPairs = this;
}

CuttablePair::~CuttablePair() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (workerPairs == this) workerPairs = next_;
}

void cutOpenPairs(WorkerPool& workers, std::chrono::milliseconds patience) {
  // Shared with the workers' tasks, which may outlast a wait that gave up.
  struct Progress {
    std::mutex mutex;
    std::condition_variable allDone;
    size_t done = 0;
  };
  auto progress = std::make_shared<Progress>();
  for (size_t i = 0; i < workers.size(); ++i) {
    asio::post(workers.at(i), [progress] {
      // A cut only closes sockets; the pairs end later, in their own tasks.
      for (CuttablePair* pair = workerPairs; pair != nullptr; pair = pair->next_) pair->cut();
      const std::scoped_lock lock(progress->mutex);
      ++progress->done;
      progress->allDone.notify_one();
    });
  }
  std::unique_lock lock(progress->mutex);
  progress->allDone.wait_for(lock, patience, [&] { return progress->done == workers.size(); });
}

}  // namespace qm
