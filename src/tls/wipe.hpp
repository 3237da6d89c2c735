#pragma once
// Wiping secrets (pass phrases, keys, texts that carry them) from memory.

#include <string>
#include <vector>

namespace qm {

// Overwrites every byte the string's buffer holds, its whole capacity and not
// only its current size, then empties it.
void wipe(std::string& secret);

// Bytes of a secret (a key's DER contents, a decoded key line), wiped when
// they go out of scope, however the code that reads them ends.
struct WipedBytes {
  std::vector<unsigned char> bytes;
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();
};

}  // namespace qm
