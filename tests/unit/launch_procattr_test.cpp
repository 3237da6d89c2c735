/*
 * Checks the lookup of user and group ids, and of the current user's name, against the system's
 * account database. Expected values come from getpwnam, getgrnam and getpwuid at run time, so no
 * id is written into the tests.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launch/procattr.hpp"

namespace qm {
namespace {

TEST(GetUserIds, UserWithPrimaryOrNamedGroup) {
  const passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  auto ids = GetUserIds("root", "");
  ASSERT_TRUE(ids) << ids.error().text;
  EXPECT_EQ(ids->uid, root->pw_uid);
  EXPECT_EQ(ids->gid, root->pw_gid);

  // getgrnam gives null for an unknown group, so the host needs a group called nogroup.
  const group* other = getgrnam("nogroup");
  ASSERT_NE(other, nullptr);
  auto named = GetUserIds("root", "nogroup");
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->uid, root->pw_uid);
  EXPECT_EQ(named->gid, other->gr_gid);
}

TEST(GetUserIds, MissingUserOrGroupIsAnError) {
  auto user = GetUserIds("no-such-user-qm", "");
  ASSERT_FALSE(user);
  // The message must name the entry that was not found.
  EXPECT_NE(user.error().text.find("no-such-user-qm"), std::string::npos);
  auto grp = GetUserIds("root", "no-such-group-qm");
  ASSERT_FALSE(grp);
  EXPECT_NE(grp.error().text.find("no-such-group-qm"), std::string::npos);
}

TEST(CurrentUser, NameOfTheRealUserId) {
  auto name = currentUserName();
  ASSERT_TRUE(name) << name.error().text;
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*name, pw->pw_name);
}

}  // namespace
}  // namespace qm
