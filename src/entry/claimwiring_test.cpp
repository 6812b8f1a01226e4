// The daemon's wiring of the claims: the watcher's hook reaches the claims'
// disk-change notice, and the team hooks of the claims are filled.
#include <gtest/gtest.h>

#include "entry/wiring.h"
#include "index/seams.h"
#include "writes/claims.h"

namespace zv::entry {
namespace {

TEST(ClaimWiring, WatcherAndTeamHooksAreInstalled) {
  ASSERT_TRUE(wireServices().isOk());
  EXPECT_TRUE(static_cast<bool>(index::indexHooks().claimWatchNotice));
  EXPECT_TRUE(static_cast<bool>(index::indexHooks().indexingDeniedIn));
  writes::ClaimTeamHooks h = writes::claimTeamHooks();
  EXPECT_TRUE(h.publish && h.release && h.team && h.sweepOrphans && h.active && h.editWarning &&
              h.watchNotice);
}

}  // namespace
}  // namespace zv::entry
