#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/cli.h"
#include "config/config.h"
#include "hub/conn.h"
#include "util/context.h"
#include "util/log.h"
#include "util/task.h"

namespace asio = boost::asio;

namespace {

// Ends the process at once: shutdown does not wait for tasks still running.
[[noreturn]] void exitNow(int status) {
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(status);
}

// SIGINT and SIGTERM cancel the stop signal; later signals are absorbed, so a second Ctrl-C
// while stopping does not kill the process half-way.
void interceptStopSignals(asio::signal_set& signals, util::Context stop) {
  signals.async_wait([&signals, stop](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop.cancel();
    interceptStopSignals(signals, stop);
  });
}

// Start-up steps after the configuration, then the hub loop until the stop signal.
asio::awaitable<void> runService(const config::Config& cfg, util::Context stop) {
  auto hubConn = hub::newLighterConn();

  // Still to come here, in this order: the exchange stream client; per market the change
  // signal, local book and statistics; the per-account wiring (each account's order queue
  // registered with hubConn); the start-up passes; the routes manager; one market publisher per
  // market; the exchange stream task.

  // The hub connection starts last, so that whatever start-up published waits in its queue.
  co_await hubConn->reconnectLoop(stop, cfg);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::parseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }

  auto loaded = config::loadConfig(parsed.options->configPath);
  if (!loaded) {
    util::logf("lighter: config: {}", loaded.error());
    exitNow(1);
  }
  const config::Config cfg = std::move(*loaded);
  if (cfg.Markets.empty()) {
    util::logf("lighter: no markets configured");
    exitNow(1);
  }
  auto accounts = config::resolvedAccounts(cfg);
  util::logf("lighter: venue={} accounts={} markets={} chainId={}", cfg.Venue, accounts.size(),
             cfg.Markets.size(), config::chainID(cfg));

  asio::io_context ioc;
  auto stop = util::Context::background().withCancel();
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  interceptStopSignals(signals, stop);

  // A coroutine lambda's captures die with the lambda object, so the main task takes what it
  // needs as parameters, which live in its frame.
  std::promise<void> finished;
  util::spawn(
      ioc.get_executor(),
      [](const config::Config& cfg, util::Context stop,
         std::promise<void>& finished) -> asio::awaitable<void> {
        co_await runService(cfg, stop);
        finished.set_value();
      }(cfg, stop, finished),
      "main");

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  finished.get_future().wait();

  util::logf("lighter: stopped");
  exitNow(0);
}
