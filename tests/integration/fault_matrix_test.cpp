// A short form of the fault matrix: a few faults that cover the hub link, a lost exchange answer
// and a crash, each ending with every request answered once and the service still running.
#include <string>

#include <gtest/gtest.h>

#include "fault_matrix.h"

TEST(FaultMatrix, EveryRequestIsAnsweredOnceThroughTheFaults) {
  FaultRig rig;
  std::string why;
  ASSERT_TRUE(rig.ready(why)) << why;
  for (const auto& f :
       faultsNamed({"hub link dropped and back", "sendTx admitted, connection closed unanswered",
                    "SIGKILL with open orders, restart"})) {
    SCOPED_TRACE(f.name);
    // Sanitizers and a busy machine slow everything down; a late answer is still not a lost one.
    FaultRow r = rig.run(f, std::chrono::seconds(60));
    EXPECT_GT(r.sent, 0);
    std::string lost;
    for (const auto& id : r.lostIds) lost += id + "\n";
    EXPECT_EQ(r.lost, 0) << lost;
    EXPECT_EQ(r.duplicates, 0);
    EXPECT_EQ(r.crashes, 0);
  }
}
