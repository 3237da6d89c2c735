/*
 * Resolves user and group names to ids, and the real user id to a login name, through one shared
 * look-up that owns the buffer and the retries.
 */
#include "launch/procattr.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qm {
namespace {

// Runs a getpwnam_r-style look-up with a growing buffer and hands the entry,
// while its strings are still valid, to `extract`.
template <class Entry, class Lookup, class Extract>
auto lookUp(const std::string& what, Lookup lookup, Extract extract)
    -> Result<decltype(extract(std::declval<const Entry&>()))> {
  Entry entry{};
  Entry* found = nullptr;
  std::vector<char> buf(1024);
  for (;;) {
    int err = lookup(&entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles from 1024 bytes at most ten times, to
    // 1048576; ERANGE at that size is reported as an error.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return failErrno(what, err);
    // A missing entry can come back as success: the call returns 0 and leaves `found` null.
    if (found == nullptr) return fail(what + " does not exist");
    // The entry's strings point into `buf`, which dies on return, so `extract` must copy what it
    // keeps.
    return extract(entry);
  }
}

}  // namespace

Result<RunAs> GetUserIds(const std::string& user, const std::string& group) {
  auto ids = lookUp<passwd>(
      "user " + user,
      [&](passwd* e, char* b, size_t l, passwd** r) {
        return getpwnam_r(user.c_str(), e, b, l, r);
      },
      [](const passwd& pw) {
        return RunAs{pw.pw_uid, pw.pw_gid};
      });
  if (!ids || group.empty()) return ids;
  auto gid = lookUp<struct group>(
      "group " + group,
      [&](struct group* e, char* b, size_t l, struct group** r) {
        return getgrnam_r(group.c_str(), e, b, l, r);
      },
      [](const struct group& gr) { return static_cast<uint32_t>(gr.gr_gid); });
  if (!gid) return std::unexpected(gid.error());
  ids->gid = *gid;
  return ids;
}

Result<std::string> currentUserName() {
  const uid_t uid = getuid();
  return lookUp<passwd>(
      "user id " + std::to_string(uid),
      [&](passwd* e, char* b, size_t l, passwd** r) { return getpwuid_r(uid, e, b, l, r); },
      [](const passwd& pw) { return std::string(pw.pw_name); });
}

}  // namespace qm
