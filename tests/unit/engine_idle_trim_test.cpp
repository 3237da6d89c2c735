// When the allocator is told to return memory: a series of samples of open
// connections per case, and the samples at which a trim is due.

#include "engine/idle_trim.hpp"

#include <vector>

#include "gtest/gtest.h"

namespace qm {
namespace {

struct TrimCase {
  const char* what;
  std::vector<int> open;      // one sample a second
  std::vector<size_t> trims;  // indices of the samples that trim
  std::vector<int> peaks;     // the most open since the sample before; none: as open
};

TEST(IdleTrim, TrimsOnceAfterALargeDropOnly) {
  const std::vector<TrimCase> cases = {
      {"a peak that ends: once the drop has lasted", {0, 2000, 5000, 5000, 0, 0, 0}, {6}, {}},
      {"falling in steps", {5000, 4000, 3000, 2400, 1000, 0, 0}, {5}, {}},
      {"a second, smaller peak trims again", {5000, 0, 0, 0, 1000, 0, 0, 0}, {3, 7}, {}},
      {"busy but steady: never", {3000, 2900, 3100, 3000, 2950, 3050}, {}, {}},
      {"a small peak is not worth it", {0, 200, 0, 0, 0, 0}, {}, {}},
      {"a drop that does not last", {5000, 1000, 1000, 4000, 1000, 1000, 1000}, {6}, {}},
      {"after a trim the next peak counts from there",
       {5000, 0, 0, 0, 400, 150, 150, 150},
       {3},
       {}},
      {"down to half of the peak, no further", {4000, 2001, 2001, 2001, 2000, 2000, 2000}, {6}, {}},
      {"a peak that came and went between two samples", {0, 0, 0, 0, 0}, {3}, {0, 3000, 0, 0, 0}},
  };

  for (const TrimCase& c : cases) {
    TrimPolicy policy;
    std::vector<size_t> trims;
    for (size_t i = 0; i < c.open.size(); ++i) {
      const int peak = c.peaks.empty() ? c.open[i] : c.peaks[i];
      if (policy.sample(c.open[i], peak)) trims.push_back(i);
    }
    EXPECT_EQ(trims, c.trims) << c.what;
  }
}

}  // namespace
}  // namespace qm
