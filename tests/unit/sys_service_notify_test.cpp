#include "sys/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "sys/unique_fd.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A datagram socket standing in for the service manager, bound to `name`
// written as NOTIFY_SOCKET would name it.
UniqueFd bindReceiver(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name.front() == '@') addr.sun_path[0] = '\0';
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
  return fd;
}

std::string receive(int fd) {
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

class NotifyEnv : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifyEnv, DatagramReachesPathAndAbstractSockets) {
  const fs::path dir = fs::temp_directory_path() / ("qm-notify-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string names[] = {(dir / "notify").string(),
                               "@qm-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    UniqueFd receiver = bindReceiver(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_TRUE(notifyService("READY=1\nSTATUS=2 tunnels")) << name;
    EXPECT_EQ(receive(receiver.get()), "READY=1\nSTATUS=2 tunnels") << name;
  }
  fs::remove_all(dir);
}

TEST_F(NotifyEnv, NothingWithoutTheVariable) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(notifyService("READY=1"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(notifyService("READY=1"));
}

TEST_F(NotifyEnv, UnusableAddressesAreErrors) {
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"vsock:2:1234", "unsupported NOTIFY_SOCKET address vsock:2:1234"},
      {"relative/path", "unsupported NOTIFY_SOCKET address relative/path"},
      {"/" + std::string(200, 'a'), "unusable Unix socket address /" + std::string(200, 'a')},
      {"@qm-nobody-listens-here", "send to @qm-nobody-listens-here: Connection refused"},
  };
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
    Status st = notifyService("READY=1");
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().text, c.error);
  }
}

TEST(ReloadingState, CarriesTheMonotonicClock) {
  auto usec = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  const long long before = usec();
  const std::string state = reloadingState();
  const long long after = usec();
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(state.starts_with(prefix)) << state;
  const long long stamp = std::stoll(state.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace qm
