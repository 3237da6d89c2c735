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
};

TEST(IdleTrim, TrimsOnceAfterALargeDropOnly) {
  const std::vector<TrimCase> cases = {
      {"a peak that ends", {0, 2000, 5000, 5000, 0, 0, 0}, {4}},
      {"falling in steps trims once the drop is large", {5000, 4000, 3000, 2400, 2400}, {3}},
      {"a second, smaller peak trims again", {5000, 0, 0, 1000, 0, 0}, {1, 4}},
      {"busy but steady: never", {3000, 2900, 3100, 3000, 2950, 3050}, {}},
      {"a small peak is not worth it", {0, 200, 0, 0}, {}},
      {"after a trim the next peak counts from there", {5000, 6000, 2900, 3500, 2800}, {2}},
      {"down to half of the peak, no further", {4000, 2001, 2000}, {2}},
  };
  for (const TrimCase& c : cases) {
    TrimPolicy policy;
    std::vector<size_t> trims;
    for (size_t i = 0; i < c.open.size(); ++i) {
      if (policy.sample(c.open[i])) trims.push_back(i);
    }
    EXPECT_EQ(trims, c.trims) << c.what;
  }
}

}  // namespace
}  // namespace qm
