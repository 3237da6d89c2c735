/*
 * Rewrites paths as text and finds executables along PATH. joinPath, dirName and absPath all
 * finish in cleanPath, which never looks at the file system, so "link/.." becomes "." wherever the
 * link leads. lookPath builds candidates with joinPath and tests each with executableError.
 */
#include "sys/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qm {
namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a::b" gives
// three, and an empty text gives one empty part.
std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t hit; (hit = text.find(sep, start)) != std::string_view::npos; start = hit + 1) {
    parts.push_back(text.substr(start, hit - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// 0 when `path` is an executable file, else the errno explaining why not.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Directories are ruled out because their execute bits mean search permission, not that they can
  // be run.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  // AT_EACCESS checks with the effective user and group, as running the file would, not the real
  // ones.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view elem : splitAt(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    const bool parent = elem == "..";
    // A ".." cancels a named element only. "a/../../b" drops "a", keeps the second ".." and gives
    // "../b", while "/a/../../b" drops that ".." at the root and gives "/b".
    if (parent && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!parent || !rooted) {
      kept.push_back(elem);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so "/etc" gives "/" and not "."; cleanPath takes it off "a/"
  // again.
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the directory's name, so it doubles until it fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return failErrno("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

Result<std::string> lookPath(std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  if (name.find('/') != std::string_view::npos) {
    if (int err = executableError(std::string(name)); err != 0) {
      return failErrno("exec: " + quoted, err);
    }
    return std::string(name);
  }
  const char* env = std::getenv("PATH");
  const std::string_view pathList = env != nullptr ? env : "";
  if (!name.empty() && !pathList.empty()) {
    for (std::string_view dir : splitAt(pathList, ':')) {
      const std::string candidate = joinPath(dir.empty() ? "." : dir, name);
      if (executableError(candidate) != 0) continue;
      // cleanPath has removed any leading "./", so a missing first slash marks a relative entry.
      // The search ends here, even if a later directory holds a match.
      if (candidate.front() != '/') {
        std::string text = "exec: " + quoted;
        text.append(" found relative to the current directory as ").append(candidate);
        return fail(text.append(", refused"));
      }
      return candidate;
    }
  }
  return fail("exec: " + quoted + ": executable file not found in $PATH", ENOENT);
}

}  // namespace qm
