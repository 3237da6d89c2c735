#pragma once
// Wiping secrets (pass phrases, keys, texts that carry them) from memory.

#include <string>

namespace qm {

// Overwrites every byte the string's buffer holds, its whole capacity and not
// only its current size, then empties it.
void wipe(std::string& secret);

}  // namespace qm
