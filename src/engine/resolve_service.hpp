#pragma once
// Look-ups of host names for every worker, done by one thread of its own with
// an asynchronous resolver, so that any number of them run at once and a name
// whose DNS server does not answer holds up only those who wait for it.
// Answers are kept for the lifetime the resolver reports, at most
// kMaxCacheTime; failures are not kept, but one look-up serves everyone who
// asks for the same name while it runs.
// Like the system's resolver, it reads /etc/resolv.conf again once the file
// has changed.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "console/error.hpp"

struct ares_addrinfo;

namespace qm {

struct IpAddress {
  int family;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes;  // an IPv4 address in the first four
  uint32_t scope = 0;                   // an IPv6 link-local address's interface
  bool operator==(const IpAddress&) const = default;
};

// A name's addresses in the resolver's order, or the reason there are none
// (the text of the look-up's error, such as "Host not found (authoritative)").
using LookupAnswer = Result<std::vector<IpAddress>>;

class ResolveService {
 public:
  static constexpr std::chrono::seconds kMaxCacheTime{30};

  using Callback = std::function<void(const LookupAnswer&)>;

  // The service of the process, started on first use.
  static ResolveService& shared();

  // Asks the system's DNS servers, or those of `servers` ("host:port,...").
  explicit ResolveService(const std::string& servers = {});
  ~ResolveService();
  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  // The answer for `host` from the cache; otherwise nullopt, and `done` is
  // called with the answer on the service's thread once the look-up ends.
  std::optional<LookupAnswer> lookup(const std::string& host, Callback done);

 private:
  struct Cached {
    std::vector<IpAddress> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  struct Channel;
  struct Query;

  void run();
  void rereadConfigurationIfChanged();
  void startQueued();
  void waitAndProcess();
  // Completion of one look-up, on the service's thread.
  static void answered(void* query, int status, int timeouts, ares_addrinfo* info);
  void finished(const std::string& key, const LookupAnswer& answer, std::chrono::seconds ttl);

  std::mutex mutex_;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<std::string, std::vector<Callback>> waiting_;  // look-ups running
  std::vector<std::string> toStart_;
  bool stop_ = false;

  // Set up before the thread starts, then read-only.
  int wakeFd_ = -1;
  int initStatus_ = 0;  // how setting up the resolver went (c-ares status)
  const bool systemServers_;

  // Used on the service's thread only. The last channel takes new look-ups;
  // earlier ones, made before /etc/resolv.conf changed, finish theirs.
  std::vector<std::unique_ptr<Channel>> channels_;
  std::chrono::steady_clock::time_point checked_;  // when /etc/resolv.conf was last looked at

  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace qm
