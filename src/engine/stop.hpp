#pragma once
// The engine's side of a stop. Listeners are registered as they start; a stop
// shuts them down, which ends the accept loops of every worker at once (their
// descriptors share one socket), and new clients are refused. Connections are
// counted from accept to end, so that a graceful stop knows when none is
// left. Pairs still open at the end are cut with a reset: no peer may take a
// transfer that the stop cut short for a complete one.

#include <chrono>

namespace qm {

class WorkerPool;

// Called once a listener is up, with a descriptor that stays open until
// unregisterListener.
void registerListener(int fd);

// Called before a listener that a reload removed is closed.
void unregisterListener(int fd);

// True from the start of a stop on. An accept that fails then ends its loop
// quietly instead of being reported and tried again.
bool stopping();

// Marks the stop and shuts every registered listener down. Any thread.
void stopAccepting();

// The connections accepted and not yet ended, across all tunnels and workers.
int openConnections();

// The most connections open at once since the last call (at least the
// number open now), so that a short peak between two looks is seen too.
int takeOpenPeak();

// The connections accepted by the worker on this thread and not yet ended.
int openOnThisWorker();

// Counts one connection from its accept to its end, for the process and for
// the worker that accepted it (where it ends, too).
class OpenConnection {
 public:
  OpenConnection();
  OpenConnection(OpenConnection&& other) noexcept;
  OpenConnection& operator=(OpenConnection&&) = delete;
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection();

 private:
  bool counted_ = true;
};

// A relayed pair that a stop can cut. Each worker keeps a list of its own
// pairs, so that joining and leaving it takes no lock: a pair is made and
// ended on the worker that accepted its client.
class CuttablePair {
 public:
  CuttablePair();
  CuttablePair(const CuttablePair&) = delete;
  CuttablePair& operator=(const CuttablePair&) = delete;

  // Ends both connections at once as an abort (a TCP reset, no close_notify).
  virtual void cut() = 0;

 protected:
  ~CuttablePair();

 private:
  friend void cutOpenPairs(WorkerPool& workers, std::chrono::milliseconds patience);
  CuttablePair* prev_ = nullptr;
  CuttablePair* next_ = nullptr;
};

// Cuts every pair still open, on each worker, and waits until every worker
// has done so, or `patience` has passed.
void cutOpenPairs(WorkerPool& workers, std::chrono::milliseconds patience);

}  // namespace qm
