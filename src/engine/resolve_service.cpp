/*
 * Looks up host names through c-ares on one thread, while callers on other threads touch only the
 * cache and the queues behind mutex_. lookup answers from the cache, joins a look-up already
 * running for the name, or queues the name and wakes the thread through an eventfd. Each round of
 * run picks up a changed resolver configuration, starts the queued names and sleeps in poll until
 * c-ares has work. Results pass through answered to finished, which stores them and calls the
 * waiting callbacks. The channels have no lock, so they belong to that thread until it is joined.
 */
#include "engine/resolve_service.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/error.hpp>
#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

namespace qm {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kResolvConf = "/etc/resolv.conf";
// The least time between two looks at the file, so that a burst of look-ups does not stat it for
// each one.
constexpr std::chrono::seconds kConfigurationCheckInterval{5};

std::string lowerAscii(std::string s) {
  // A plain char may be negative, and tolower is undefined for such values, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same reasons the system's resolver gives for the same outcomes.
std::string failureText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return asio::error::make_error_code(asio::error::host_not_found).message();
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
      return asio::error::make_error_code(asio::error::host_not_found_try_again).message();
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
      return asio::error::make_error_code(asio::error::no_recovery).message();
    case ARES_ENOMEM:
      return asio::error::make_error_code(asio::error::no_memory).message();
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return asio::error::make_error_code(asio::error::operation_aborted).message();
    default:
      return ares_strerror(status);
  }
}

std::optional<IpAddress> addressOf(const ares_addrinfo_node& node) {
  // The unused bytes stay zero, because the comparison that finds duplicates looks at the whole
  // array even for an IPv4 address.
  IpAddress out{node.ai_family, {}};
  if (node.ai_family == AF_INET && node.ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(node.ai_addr);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (node.ai_family == AF_INET6 && node.ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node.ai_addr);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
    out.scope = in6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// The addresses, each once, and the shortest lifetime among them and the
// aliases that led to them.
std::pair<std::vector<IpAddress>, int> addressesOf(const ares_addrinfo& info) {
  std::vector<IpAddress> out;
  int ttl = INT_MAX;
  for (const ares_addrinfo_node* node = info.nodes; node != nullptr; node = node->ai_next) {
    const std::optional<IpAddress> address = addressOf(*node);
    if (!address) continue;
    // Taken before the duplicate check, so a repeated address counts too. Addresses of 300 and 60
    // seconds behind an alias of 20 give 20.
    ttl = std::min(ttl, node->ai_ttl);
    if (std::ranges::find(out, *address) == out.end()) out.push_back(*address);
  }
  for (const ares_addrinfo_cname* c = info.cnames; c != nullptr; c = c->next) {
    ttl = std::min(ttl, c->ttl);
  }
  // INT_MAX stays when nothing lowered it; answered drops an empty address list before it uses the
  // number. A negative lifetime becomes 0, which finished does not cache.
  return {std::move(out), std::max(ttl, 0)};
}

// What tells that a file was replaced or written to.
struct FileStamp {
  // No real file has size -1, so the default stamp, given when stat fails, equals itself and
  // differs from that of an existing file.
  long device = 0, inode = 0, size = -1, seconds = 0, nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return {static_cast<long>(st.st_dev), static_cast<long>(st.st_ino), static_cast<long>(st.st_size),
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void initLibraryOnce() {
  // A static local runs the initialisation once, however many services are created, and makes
  // concurrent callers wait for it.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;  // a failure shows in ares_init
}

}  // namespace

struct ResolveService::Channel {
  Channel(ares_channel h, FileStamp read) : handle(h), configuration(read) {}
  // ares_destroy answers look-ups still running with ARES_EDESTRUCTION, on the calling thread.
  // answered then counts down running, which still exists while this body runs.
  ~Channel() { ares_destroy(handle); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel handle;
  FileStamp configuration;  // of /etc/resolv.conf when the channel read it
  int running = 0;          // look-ups started and not yet answered
};

// The context of one running look-up, handed through c-ares.
struct ResolveService::Query {
  ResolveService* service;
  // Not owned: a replaced channel is erased only once its running count is 0, so the pointer holds
  // until the answer.
  Channel* channel;
  std::string key;
};

ResolveService& ResolveService::shared() {
  // Never destroyed: workers may look names up until the process ends.
  static ResolveService* service = new ResolveService();
  return *service;
}

ResolveService::ResolveService(const std::string& servers)
    : systemServers_(servers.empty()), checked_(SteadyClock::now()) {
  initLibraryOnce();
  // Without its wake-up the thread would never hear of a look-up.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Taken before c-ares reads the file: a change between the two shows up as a difference at the
  // next check. In the reverse order it would be missed.
  const FileStamp read = stampOf(kResolvConf);
  ares_channel handle = nullptr;
  initStatus_ = wakeFd_ < 0 ? ARES_ENOMEM : ares_init(&handle);
  if (initStatus_ == ARES_SUCCESS) {
    channels_.push_back(std::make_unique<Channel>(handle, read));
    if (!servers.empty()) initStatus_ = ares_set_servers_ports_csv(handle, servers.c_str());
  }
  thread_ = std::thread([this] { run(); });
}

ResolveService::~ResolveService() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The thread may be in poll without a time-out, where it would not notice stop_ by itself.
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The channels may be cleared only after the thread has ended. Clearing them runs answered here,
  // so mutex_ must be free.
  thread_.join();
  channels_.clear();  // look-ups still running end as cancelled
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// When an answer is returned, done is never called. Otherwise done may run on the service's thread
// even before this call returns, so whatever it uses must be ready beforehand.
std::optional<LookupAnswer> ResolveService::lookup(const std::string& host, Callback done) {
  if (initStatus_ != ARES_SUCCESS) return fail(failureText(initStatus_));
  // Host names ignore case, so two spellings share one cache entry and one look-up.
  std::string key = lowerAscii(host);
  {
    std::lock_guard lock(mutex_);
    if (auto hit = cache_.find(key); hit != cache_.end()) {
      if (SteadyClock::now() < hit->second.expires) return hit->second.addresses;
      cache_.erase(hit);
    }
    // first is true only for the call that creates the entry: of three callers for one name, the
    // first queues it and the others just add their callbacks.
    auto [entry, first] = waiting_.try_emplace(key);
    entry->second.push_back(std::move(done));
    if (!first) return std::nullopt;
    toStart_.push_back(std::move(key));
  }
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  return std::nullopt;
}

void ResolveService::finished(const std::string& key, const LookupAnswer& answer,
                              std::chrono::seconds ttl) {
  std::vector<Callback> callbacks;
  {
    // The waiting entry goes and the cached answer comes under one lock, so no caller can slip in
    // between and look up a name whose cacheable answer has just arrived.
    std::lock_guard lock(mutex_);
    if (auto entry = waiting_.find(key); entry != waiting_.end()) {
      callbacks = std::move(entry->second);
      waiting_.erase(entry);
    }
    if (answer && ttl.count() > 0) {
      const auto now = SteadyClock::now();
      // Clears out names that nobody asks for again, which lookup would never come across.
      std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
      // A lifetime of 300 seconds is cut to 30; one of 20 stays 20.
      cache_[key] = Cached{*answer, now + std::min(ttl, kMaxCacheTime)};
    }
  }
  // Called with the mutex released, since a callback that calls lookup would otherwise deadlock.
  for (const Callback& done : callbacks) done(answer);
}

void ResolveService::answered(void* query, int status, int /*timeouts*/, ares_addrinfo* info) {
  // Takes back the Query that startQueued allocated, so it is freed on each way out.
  const std::unique_ptr<Query> q(static_cast<Query*>(query));
  // Only counts down: this runs inside a c-ares call on the same channel, so destroying it is left
  // to waitAndProcess.
  --q->channel->running;
  if (status != ARES_SUCCESS || info == nullptr) {
    if (info != nullptr) ares_freeaddrinfo(info);
    q->service->finished(q->key, fail(failureText(status)), {});
    return;
  }
  auto [addresses, ttl] = addressesOf(*info);
  ares_freeaddrinfo(info);
  // A success without a usable address becomes a failure, so a successful answer is never empty.
  if (addresses.empty()) {
    q->service->finished(q->key, fail(failureText(ARES_ENODATA)), {});
    return;
  }
  q->service->finished(q->key, std::move(addresses), std::chrono::seconds(ttl));
}

void ResolveService::run() {
  // A service that could not start answers every look-up with its failure.
  if (initStatus_ != ARES_SUCCESS) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // Comes before startQueued, so that a name that wakes an idle thread already goes to the new
    // channel if the file has changed and a check is due.
    rereadConfigurationIfChanged();
    startQueued();
    waitAndProcess();
  }
}

// New look-ups go to a channel made from the changed file; the old channel
// stays until its look-ups have ended. A channel that cannot be had leaves
// the current one in use.
void ResolveService::rereadConfigurationIfChanged() {
  const auto now = SteadyClock::now();
  if (!systemServers_ || now - checked_ < kConfigurationCheckInterval) return;
  checked_ = now;
  const FileStamp stamp = stampOf(kResolvConf);
  if (stamp == channels_.back()->configuration) return;
  ares_channel handle = nullptr;
  // The current channel keeps its old stamp, so a later check tries again.
  if (ares_init(&handle) != ARES_SUCCESS) return;
  channels_.push_back(std::make_unique<Channel>(handle, stamp));
}

void ResolveService::startQueued() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one go to leave the mutex free during the c-ares calls: an immediate answer
    // runs finished, which locks it.
    keys.swap(toStart_);
  }
  Channel* channel = channels_.back().get();
  for (const std::string& key : keys) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Counted first, as an answer given within the call counts down before it returns.
    ++channel->running;
    // May answer at once (a name from the hosts file).
    ares_getaddrinfo(channel->handle, key.c_str(), nullptr, &hints, answered,
                     new Query{this, channel, key});
  }
}

// Waits for the resolvers' sockets, their next time-out or a wake-up, and
// lets each resolver handle what happened.
void ResolveService::waitAndProcess() {
  // Index 0 is the wake-up and has no owner; from 1 on, fds and owners match by index.
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  std::vector<Channel*> owners{nullptr};
  int timeoutMs = -1;
  for (const auto& channel : channels_) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ares_getsock(channel->handle, sockets.data(), ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds.push_back({sockets[static_cast<size_t>(i)], events, 0});
      owners.push_back(channel.get());
    }
    timeval limit{};
    if (const timeval* next = ares_timeout(channel->handle, nullptr, &limit)) {
      // Rounded up: 2 s and 1500 µs give 2002 ms, and 400 µs give 1. Rounded down, the latter
      // would give 0 and poll would spin until the time-out was due.
      const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    }
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) < 0) return;  // interrupted: comes round again
  if ((fds[0].revents & POLLIN) != 0) {
    // Reading resets the counter; otherwise poll would return at once each round. Several wake-ups
    // merge into one, which is enough because startQueued takes the whole queue.
    uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    // Errors and hang-ups count as readable so that c-ares meets the failure when it reads;
    // ignored, they would end each poll at once.
    const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (fds[i].revents & POLLOUT) != 0;
    if (readable || writable) {
      ares_process_fd(owners[i]->handle, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  for (const auto& channel : channels_) {
    ares_process_fd(channel->handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs, retries
  }
  // Channels replaced by a newer one go once their look-ups have ended.
  const Channel* current = channels_.back().get();
  std::erase_if(channels_, [&](const auto& c) { return c.get() != current && c->running == 0; });
}

}  // namespace qm
