#pragma once

// The fault matrix: the real service between the stand-in hub and the stand-in exchange, a
// steady flow of orders (limit orders, their cancels, market orders) from two accounts, and one
// fault at a time injected through the stand-ins' controls or by signals. Every request the hub
// took is then looked up in the hub's store: answered once, not at all (lost) or more than once
// (duplicated). Used by bench/fault_matrix (every fault) and by a test (a few).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FaultRig;

struct FaultRow {
  std::string fault;
  int sent = 0;                      // requests the hub took
  int answered = 0;                  // of them, answered (once or more)
  int lost = 0;                      // never answered within the grace after the fault
  int duplicates = 0;                // answers beyond the first, and terminal events told twice
  int crashes = 0;                   // the service ended without being told to
  double recoverMs = -1;             // fault end to the first answer to a request sent after it
  std::string note;                  // why the row cannot reach 0, where it cannot
  std::vector<std::string> lostIds;  // a few of the lost requests, to look into
};

struct Fault {
  std::string name;
  // Runs while the flow goes on and returns when the fault is over.
  std::function<void(FaultRig&)> inject;
  std::string note = {};
};

// Every fault of the matrix, in order.
std::vector<Fault> allFaults();
// The faults named, in the matrix's order.
std::vector<Fault> faultsNamed(const std::vector<std::string>& names);

class FaultRig {
 public:
  FaultRig();
  ~FaultRig();
  FaultRig(const FaultRig&) = delete;
  FaultRig& operator=(const FaultRig&) = delete;

  // False (with the reason in `why`) when the stand-ins or the service did not come up.
  bool ready(std::string& why);
  // Runs one fault: the flow before, during and after it, then the accounting. A request not
  // answered `grace` after the fault ended is lost (the matrix's rule is 10 s; a test on a loaded
  // machine may allow more).
  FaultRow run(const Fault& fault, std::chrono::seconds grace = std::chrono::seconds(10));

  // Controls the faults use.
  std::string hubPost(const std::string& path, const std::string& body);
  std::string exchangePost(const std::string& path, const std::string& body);
  // Publishes a request as the trader would; false when the hub did not take it.
  bool publish(const std::string& topic, const std::string& payload, const std::string& id,
               bool cancel = false);
  void killHub();
  void startHub();
  // Signals the service, waits for it to end, and starts it again.
  void restartService(int signal);
  void sleepMs(int ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
