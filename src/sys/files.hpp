#pragma once
// Whole-file reads and file status, with error texts that name the path.

#include <sys/stat.h>

#include <string>

#include "console/error.hpp"

namespace qm {

// The whole file; errors read like "open /x/y: No such file or directory" and
// carry the errno.
Result<std::string> readFile(const std::string& path);

// Reads an open descriptor to its end ("read <path>: <reason>" on failure).
// A regular file is read into one buffer sized from its status, so text that
// must be wiped later leaves no copies behind in memory given back on the way.
Result<std::string> readDescriptor(int fd, const std::string& path);

// File status, following symbolic links ("stat <path>: <reason>" on failure).
Result<struct stat> statPath(const std::string& path);

// True when the path exists (following links) and is a directory.
bool isDirectory(const std::string& path);

// Reads a file named in configuration: its status is checked first (following
// links, so a missing file fails with the stat error), and a directory is
// refused with "<path> isn't a file".
Result<std::string> readFileNotDirectory(const std::string& path);

}  // namespace qm
