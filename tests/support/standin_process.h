#pragma once

// The stand-in programs (tools/exchangesim, tools/hubsim) as tests and benchmarks start them: a
// child process on a free loopback port, found from its listening line; and the HTTP helpers
// used to talk to them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "net/http.h"
#include "net/testing.h"
#include "process.h"

class StandIn {
 public:
  // Starts `program` ("exchangesim", "hubsim") from the build tree with `-listen 127.0.0.1:0`
  // and `args`. A non-empty `config` is written to the stand-in's scratch folder and passed as
  // `-config`.
  explicit StandIn(const std::string& program, std::vector<std::string> args = {},
                   const std::string& config = {}, std::vector<std::string> env = {});

  // False when the program never said where it listens (its standard error tells why).
  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT followed by `path`, and the same as ws://.
  std::string url(std::string_view path = {}) const;
  std::string wsUrl(std::string_view path) const;
  ChildProcess& process() { return *proc_; }
  // Stops the program with SIGTERM; its exit status.
  int stop();

 private:
  TempDir dir_{"standin"};
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// One HTTP request run on `loop`, ended after 15 seconds at the latest. A request that gets no
// answer comes back with status -1 and the error as its body.
net::HttpResponse httpRequest(net::testing::EventLoop& loop, const std::string& method,
                              const std::string& url, const std::string& body = {},
                              const net::Headers& headers = {});

// `text` percent-encoded for a form body or a query (unreserved characters kept).
std::string formEscape(std::string_view text);
// The form body of a sendTx request.
std::string sendTxForm(std::string_view txInfo, int txType);
