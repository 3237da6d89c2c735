#pragma once
// A connection's record and the sink it goes to: the record is handed to
// the sink once, when the last holder lets go (the connection has ended). A
// connection of a tunnel without a sink keeps no record at all.

#include <memory>
#include <utility>

#include "engine/connection_record.hpp"

namespace qm {

class ConnectionLife {
 public:
  ConnectionLife() = default;
  ConnectionLife(std::shared_ptr<ConnectionEvents> events, std::unique_ptr<ConnectionRecord> record)
      : events_(std::move(events)), record_(std::move(record)) {}
  ConnectionLife(ConnectionLife&&) noexcept = default;
  ConnectionLife& operator=(ConnectionLife&&) = delete;
  ConnectionLife(const ConnectionLife&) = delete;
  ConnectionLife& operator=(const ConnectionLife&) = delete;
  ~ConnectionLife() {
    if (record_) events_->ended(*record_);
  }

  // The record to fill in; null when none is kept.
  ConnectionRecord* record() const { return record_.get(); }

 private:
  std::shared_ptr<ConnectionEvents> events_;
  std::unique_ptr<ConnectionRecord> record_;
};

}  // namespace qm
