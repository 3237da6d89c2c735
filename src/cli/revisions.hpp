#pragma once

#include <string_view>

namespace qm {

// Folds the revision marker of every source module into the build number.
void foldRevisions(std::string_view mainRevision);

}  // namespace qm
