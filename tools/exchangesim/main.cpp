/*
 * Runs the simulator process. It parses the flags, prints the parser's text and exits with its
 * status when no options come back, uses the built-in config unless a file is given, and builds a
 * TLS context from both PEM files when a certificate is set. It then installs the Sim on the
 * server, listens, and runs until standin::serveUntilStopSignal returns its thread pool. Shutdown
 * stops the sim, server and context, then joins those threads.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config.h"
#include "flags.h"
#include "net/server/server.h"
#include "net/tls.h"
#include "sim.h"
#include "standin.h"
#include "util/log.h"

namespace asio = boost::asio;

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = exchangesim::parseFlags(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const exchangesim::Options opts = *parsed.options;

  exchangesim::SimConfig cfg = exchangesim::defaultConfig();
  if (!opts.configFile.empty()) {
    auto loaded = exchangesim::loadConfig(opts.configFile);
    if (!loaded) {
      util::logf("exchangesim: config: {}", loaded.error());
      return 1;
    }
    cfg = std::move(*loaded);
  }

  std::shared_ptr<asio::ssl::context> tls;
  if (!opts.tlsCert.empty()) {
    std::string cert, key;
    if (!readFile(opts.tlsCert, cert) || !readFile(opts.tlsKey, key)) {
      util::logf("exchangesim: cannot read -tls-cert or -tls-key");
      return 1;
    }
    auto ctx = net::makeServerTlsContext(cert, key);
    if (!ctx) {
      util::logf("exchangesim: tls: {}", ctx.error());
      return 1;
    }
    tls = *ctx;
  }

  asio::io_context ioc;
  exchangesim::Sim sim(cfg);
  net::Server server(ioc.get_executor(), tls);
  sim.install(server);
  if (auto st = server.listen(opts.host, opts.port); !st) {
    util::logf("exchangesim: listen: {}", st.error());
    return 1;
  }
  // Starts the sim only after listen succeeds, so a bind failure exits before start is ever
  // called.
  sim.start(ioc.get_executor());

  auto pool = standin::serveUntilStopSignal(ioc, "exchangesim", opts.host, server.port());

  sim.stop();
  server.stop();
  ioc.stop();
  for (auto& t : pool) t.join();
  util::logf("exchangesim: stopped");
  util::flushLog();
  std::fflush(stderr);
  // _exit skips static destructors and atexit handlers, so the log and stderr are flushed just
  // before it.
  _exit(0);
}
