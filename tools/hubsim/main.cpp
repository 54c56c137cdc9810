#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "flags.h"
#include "hub.h"
#include "net/server/server.h"
#include "standin.h"
#include "util/log.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* envKey = std::getenv("HUBSIM_API_KEY");
  auto parsed = hubsim::parseFlags(args, envKey ? envKey : "");
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const hubsim::Options opts = *parsed.options;

  // glibc raises its mmap threshold to the size of each large block freed, after which large
  // frames and their parse buffers come from the heap arenas and stay there once freed: a burst
  // of large frames would leave the process at its peak size. A fixed threshold keeps every
  // large block mapped on its own and returned when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  hubsim::Hub hub(opts);
  if (auto st = hub.load(); !st) {
    util::logf("hubsim: {}", st.error());
    return 1;
  }

  // Concurrency hint 1: the work a handler posts (an I/O completion, a hand-over to another
  // connection's strand) runs next on the thread that posted it, and no second thread is woken
  // to wait on the network meanwhile. With the default, every request bounced between the pool's
  // threads several times, each bounce a wake-up costing more than the request's own work. So
  // one thread at a time serves the hub (its handlers are short and never wait on each other);
  // the others take what is posted from outside the pool. Locking stays on.
  asio::io_context ioc{1};
  net::Server server(ioc.get_executor());
  hub.install(server);
  if (auto st = server.listen(opts.host, opts.port); !st) {
    util::logf("hubsim: listen: {}", st.error());
    return 1;
  }

  auto pool = standin::serveUntilStopSignal(ioc, "hubsim", opts.host, server.port());

  // Drop the connections, let the threads finish, write out what the store's writer has yet
  // to write, and leave without tearing down objects that outlive the io_context's services.
  server.stop();
  ioc.stop();
  for (auto& t : pool) t.join();
  hub.store().close();
  util::logf("hubsim: stopped");
  util::flushLog();
  std::fflush(stderr);
  _exit(0);
}
