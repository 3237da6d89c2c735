/*
 * Samples the connection counts each second and calls malloc_trim once a large drop has lasted.
 */
#include "engine/idle_trim.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/stop.hpp"

namespace qm {

bool TrimPolicy::sample(int open, int peak) {
  high_ = std::max({high_, open, peak});
  // From a peak of 1000, 500 open is enough; from 300, 150 is not, as the drop must reach 256.
  const bool dropped = high_ - open >= kMinDrop && open <= high_ / 2;
  settled_ = dropped ? settled_ + 1 : 0;
  if (settled_ < kSettled) return false;
  high_ = open;
  settled_ = 0;
  return true;
}

void startIdleTrim() {
  std::thread([] {
    TrimPolicy policy;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const int peak = takeOpenPeak();
      if (policy.sample(openConnections(), peak)) malloc_trim(0);
    }
  }).detach();
}

}  // namespace qm
