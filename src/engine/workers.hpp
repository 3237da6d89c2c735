#pragma once
// The worker threads of the engine: one io_context per thread. Every worker
// accepts connections for every tunnel; a connection and its copiers stay on
// the worker that accepted it for their whole life, so nothing they share
// needs a lock.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace qm {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one), each running until destruction.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The worker for the next tunnel task, round-robin; safe to call from any
  // thread.
  asio::io_context& next();

  asio::io_context& at(size_t i) { return *contexts_[i]; }
  size_t size() const { return contexts_.size(); }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// One worker per CPU the process may run on.
size_t defaultWorkerCount();

// The index of the worker the calling thread runs (0 on any other thread),
// for state kept per worker.
size_t workerIndex();

}  // namespace qm
