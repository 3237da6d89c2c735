/*
 * Gives a context the system's trusted roots by one of two routes. If the default hashed directory
 * is enough, only a directory lookup is added, and OpenSSL opens a root's file when a verification
 * needs it. Otherwise the default paths are set, which reads the certificate file at once.
 */
#include "tls/system_roots.hpp"

#include <dirent.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tls/openssl_error.hpp"

namespace qm {
namespace {

// A file name as written by c_rehash / openssl rehash: 8 hex digits, ".", a digit.
bool isHashLink(const char* name) {
  // The length test keeps name[8] and name[9] inside the string. "0a1b2c3d.0" passes, while
  // "0a1b2c3d.r0", the form used for a revocation list, fails at the last test.
  if (std::strlen(name) < 10 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i) {
    if (std::strchr("0123456789abcdef", name[i]) == nullptr) return false;
  }
  return name[9] >= '0' && name[9] <= '9';
}

bool hasHashLinks(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(opendir(dir.c_str()));
  if (!d) return false;
  while (const dirent* entry = readdir(d.get())) {
    // One link is enough. A directory that cannot be opened counts as having none, which leads to
    // the default paths.
    if (isHashLink(entry->d_name)) return true;
  }
  return false;
}

// The location OpenSSL uses: the environment's, else the built-in default.
std::string inUse(const char* envName, const char* fallback) {
  const char* env = std::getenv(envName);
  return env != nullptr ? env : fallback;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // A path that does not exist counts as different, with no exception thrown.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Whether the hashed default directory alone holds every root OpenSSL would use.
bool directoryCoversRoots() {
  const std::string defaultDir = X509_get_default_cert_dir();
  const std::string file = inUse(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dir = inUse(X509_get_default_cert_dir_env(), defaultDir.c_str());
  return sameFile(file, X509_get_default_cert_file()) && sameFile(dir, defaultDir) &&
         hasHashLinks(defaultDir);
}

}  // namespace

Status useSystemRoots(SSL_CTX* ctx) {
  if (!directoryCoversRoots()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail(takeOpensslError("cannot load the system root certificates"));
    }
    return {};
  }
  // The store owns the lookup, so it is not freed here.
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (lookup == nullptr ||
      X509_LOOKUP_add_dir(lookup, X509_get_default_cert_dir(), X509_FILETYPE_PEM) != 1) {
    return fail(takeOpensslError("cannot use the system root certificates"));
  }
  return {};
}

}  // namespace qm
