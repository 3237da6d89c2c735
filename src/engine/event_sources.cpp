/*
 * Joins the sinks that the registered sources give for a tunnel into one. Fanout passes each event
 * on in the order the sources were added, on the caller's thread.
 */
#include "engine/event_sources.hpp"

namespace qm {
namespace {

class Fanout final : public ConnectionEvents {
 public:
  explicit Fanout(std::vector<std::shared_ptr<ConnectionEvents>> sinks)
      : sinks_(std::move(sinks)) {}

  void accepted() override {
    for (const auto& sink : sinks_) sink->accepted();
  }
  void ended(const ConnectionRecord& record) override {
    for (const auto& sink : sinks_) sink->ended(record);
  }

 private:
  std::vector<std::shared_ptr<ConnectionEvents>> sinks_;
};

}  // namespace

std::shared_ptr<ConnectionEvents> EventSources::forTunnel(const Tunnel& tunnel) const {
  std::vector<std::shared_ptr<ConnectionEvents>> sinks;
  for (const auto& source : sources_) {
    if (auto sink = source(tunnel)) sinks.push_back(std::move(sink));
  }
  if (sinks.empty()) return nullptr;
  // A single sink is handed out as it is, which saves the extra virtual call per event.
  if (sinks.size() == 1) return std::move(sinks.front());
  return std::make_shared<Fanout>(std::move(sinks));
}

}  // namespace qm
