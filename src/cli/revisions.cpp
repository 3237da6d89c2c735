/*
 * Passes the caller's main revision and then the markers of five modules to GetBuild, one call
 * each, with the main one first.
 */
#include "cli/revisions.hpp"

#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/records.hpp"
#include "console/messages.hpp"
#include "launch/procattr.hpp"
#include "tls/password.hpp"

namespace qm {

void foldRevisions(std::string_view mainRevision) {
  for (std::string_view marker : {mainRevision, configRevision, commonRevision, usageRevision,
                                  procattrRevision, passwordRevision}) {
    GetBuild(marker);
  }
}

}  // namespace qm
