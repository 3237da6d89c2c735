/*
 * Checks the step before a daemon is started: prepareLaunch() fills in the user and ids and writes
 * the configuration as JSON, which must decode to an equal Config. The second test covers how the
 * program's own path is derived from the name set by setProgramName().
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/json_read.hpp"
#include "launch/launch.hpp"
#include "sys/program.hpp"

namespace qm {
namespace {

TEST(PrepareLaunch, EmptyUserBecomesTheInvokingUserInTheHandOver) {
  Config config;
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 1;
  t.Listen.Certs.push_back({"a.crt", "a.key", "PEM <&>", "KEY", "secret"});
  config.Tunnels.push_back(t);

  // This also writes to `config`: the empty User is filled in, so the later comparison includes
  // it.
  LaunchPlan plan = prepareLaunch(config, true);
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(config.User, me->pw_name);
  EXPECT_EQ(plan.ids.uid, me->pw_uid);
  EXPECT_EQ(plan.ids.gid, me->pw_gid);
  EXPECT_TRUE(plan.json.starts_with("{\n \"user\": \"" + std::string(me->pw_name) + "\",\n"));

  // The daemon process reads back exactly what was configured and loaded.
  Config back;
  ASSERT_TRUE(decodeConfig(plan.json, back, Form::Full));
  EXPECT_EQ(back, config);
}

TEST(ExecutablePath, NameWithSlashIsMadeAbsoluteAndClean) {
  const std::string self = QM_BINARY_DIR "/tests/unit_launch";
  // The doubled slash, the "." and the "tests/.." all have to disappear.
  setProgramName(QM_BINARY_DIR "//tests/./../tests/unit_launch");
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(*exe, self);

  setProgramName(QM_BINARY_DIR "/tests");  // a directory is not an executable
  EXPECT_FALSE(executablePath());
  setProgramName(std::nullopt);
  EXPECT_FALSE(executablePath());
}

}  // namespace
}  // namespace qm
