// The fault matrix: runs the service between the stand-in hub and exchange with a steady flow of
// orders from two accounts, injects each fault in turn, and prints one row per fault (a Markdown
// table). Arguments name faults to run instead of all of them.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fault_matrix.h"

int main(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
  auto faults = names.empty() ? allFaults() : faultsNamed(names);
  FaultRig rig;
  std::string why;
  if (!rig.ready(why)) {
    fmt::print(stderr, "fault matrix: the rig did not come up: {}\n", why);
    return 1;
  }
  fmt::print("| fault | sent | answered | lost | duplicates | crashes | recovery |\n");
  fmt::print("|---|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  int bad = 0;
  for (const auto& f : faults) {
    FaultRow r = rig.run(f);
    fmt::print("| {} | {} | {} | {} | {} | {} | {} |\n", r.fault, r.sent, r.answered, r.lost,
               r.duplicates, r.crashes,
               r.recoverMs < 0 ? std::string("—") : fmt::format("{:.0f} ms", r.recoverMs));
    if (!r.note.empty()) fmt::print("|  ↳ {} | | | | | | |\n", r.note);
    for (const auto& id : r.lostIds) fmt::print(stderr, "fault matrix: {}: lost {}\n", f.name, id);
    std::fflush(stdout);
    bad += r.lost + r.duplicates + r.crashes;
  }
  return bad == 0 ? 0 : 2;
}
