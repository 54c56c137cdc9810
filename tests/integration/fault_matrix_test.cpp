// A short form of the fault matrix: a few faults that cover the hub link, a lost exchange answer
// and a crash, each ending with every request answered once and the service still running.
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
    FaultRow r = rig.run(f);
    EXPECT_GT(r.sent, 0);
    EXPECT_EQ(r.lost, 0) << (r.lostIds.empty() ? "" : r.lostIds.front());
    EXPECT_EQ(r.duplicates, 0);
    EXPECT_EQ(r.crashes, 0);
  }
}
