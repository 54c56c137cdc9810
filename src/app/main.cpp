#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "admin/admin.h"
#include "app/check_config.h"
#include "app/cli.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_ws.h"
#include "hub/conn.h"
#include "market/market.h"
#include "orders/orders.h"
#include "positions/account.h"
#include "routes/manager.h"
#include "util/context.h"
#include "util/log.h"
#include "util/task.h"

namespace asio = boost::asio;

namespace {

// Ends the process at once: shutdown does not wait for tasks still running.
[[noreturn]] void exitNow(int status) {
  util::flushLog();
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(status);
}

// How long the main task may take to wind down after the stop signal before the process ends
// regardless: a stop must never depend on every task noticing it.
constexpr auto kStopGrace = std::chrono::seconds(5);

// SIGINT and SIGTERM cancel the stop signal; later signals are absorbed, so a second Ctrl-C
// while stopping does not kill the process half-way. A thread of its own waits for them, so a
// stop is seen even when every event-loop thread is busy. Must be called before any other
// thread starts, so that all of them inherit the blocked mask.
void interceptStopSignals(util::Context stop, std::function<void()> onFirst) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop, onFirst = std::move(onFirst)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      stop.cancel();
      if (std::exchange(first, false)) onFirst();
    }
  }).detach();
}

// Start-up steps after the configuration, then the hub loop until the stop signal.
hub::ConnSettings hubSettings(const config::Config& cfg) {
  return hub::ConnSettings{cfg.velmoraWSURL, cfg.velmoraAPIKey,   cfg.name,
                           cfg.venue,        cfg.reconnectBaseMs, cfg.reconnectMaxMs};
}

// What one market shares between the stream, its publisher and the order managers.
struct MarketState {
  exchange::ChangeSignal notify{exchange::kChangeSignalCapacity};
  std::shared_ptr<exchange::LocalBook> book = std::make_shared<exchange::LocalBook>();
  std::shared_ptr<market::PublisherStats> published = std::make_shared<market::PublisherStats>();
};

std::string hostPort(const std::string& host, uint16_t port) {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

// The admin listener, bound before anything connects: a port that is taken ends the start.
// Null when none is configured.
std::shared_ptr<admin::Admin> startAdmin(const config::Config& cfg, util::Context stop,
                                         asio::any_io_executor ex, admin::Sources sources) {
  auto at = config::adminListenAddress(cfg);
  if (!at || !*at) return nullptr;  // the loader has refused a bad address already
  auto server = std::make_shared<admin::Admin>(ex, std::move(sources));
  if (auto st = server->listen(**at); !st) {
    util::logf("lighter: admin listener: {}", st.error());
    exitNow(1);
  }
  const std::string where = hostPort((*at)->host, server->port());
  util::logf("admin: listening on {}", where);
  if (!(*at)->loopback) {
    util::logf(
        "admin: WARNING — {} is reachable from other machines and has no authentication; anyone "
        "who reaches it can read the service's state",
        where);
  }
  util::spawn(
      ex,
      [](std::shared_ptr<admin::Admin> a, util::Context stop) -> asio::awaitable<void> {
        co_await a->runRecorder(stop);
      }(server, stop),
      "admin recorder");
  return server;
}

std::vector<admin::AccountView> accountViews(const app::AccountSessions& sessions) {
  std::vector<admin::AccountView> out;
  for (const auto& [accountID, s] : sessions) {
    admin::AccountView v;
    v.name = positions::resolvedAccountID(accountID);
    v.accountID = accountID;
    v.accountIndex = s->accountIndex();
    v.strand = s->strand();
    v.orders = s->orderManager();
    v.exchange = s->exchange();
    v.intake = s->intake();
    v.accountAll = s->streams().accountAll;
    v.userStats = s->streams().userStats;
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<void> runService(const config::Config& cfg, util::Context stop) {
  auto ex = co_await asio::this_coro::executor;
  auto hubConn = std::make_shared<hub::Link>();
  hubConn->setRefusal(
      [&cfg](const hub::Envelope& request, std::string_view why, std::string_view accountID) {
        return orders::refusalFor(cfg.name, request, why, accountID);
      });
  auto stream =
      std::make_shared<exchange::StreamClient>(cfg, market::venueStatusSink(cfg, hubConn->send));

  // Per market, in configuration order; registering only records the subscriptions.
  std::vector<MarketState> markets;
  markets.reserve(cfg.markets.size());
  orders::BooksTable books;
  positions::MarketStatsTable marketStats;
  for (const auto& m : cfg.markets) {
    MarketState& st = markets.emplace_back();
    books[m.marketIndex] = st.book;
    stream->subscribeOrderBook(m.marketIndex, st.book, st.notify);
    auto s = std::make_shared<exchange::MarketStatsState>();
    marketStats[m.marketIndex] = s;
    stream->subscribeMarketStats(m.marketIndex, s);
  }

  admin::Sources adminSources{&cfg, hubConn, stream, {}};
  for (size_t i = 0; i < cfg.markets.size(); ++i) {
    const auto& m = cfg.markets[i];
    adminSources.markets.push_back(admin::MarketView{m.symbol, m.marketIndex, markets[i].book,
                                                     stream->bookStats(m.marketIndex),
                                                     markets[i].published});
  }
  auto adminServer = startAdmin(cfg, stop, ex, std::move(adminSources));
  if (adminServer) hubConn->setOnWritten(adminServer->recorder());

  auto accounts = co_await app::wireAccounts(stop, cfg, *hubConn, *stream, books, marketStats);
  if (!accounts) {
    util::logf("lighter: {}", accounts.error());
    exitNow(1);
  }
  if (adminServer) adminServer->setAccounts(accountViews(*accounts));

  // Positions are published per route, and open orders are found by route, so the routes come
  // before anything is published or followed.
  auto seeded = co_await app::runStartupPasses(stop, cfg, *accounts);
  auto seededSymbols = std::make_shared<app::SeededSymbols>(std::move(seeded));

  // A change the hub sent while the link was down (or the service was not running), or one the
  // routes manager's first listing missed because the hub was unreachable, is listed after every
  // connection. So are the requests the hub took meanwhile, which are answered, not placed late.
  routes::RoutesManagerSetup routing;
  routing.cfg = &cfg;
  routing.sets = app::routeSetsOf(*accounts);
  routing.changes = hubConn->changesCh;
  routing.added = app::seedFeesOfNewSymbols(stop, cfg, *accounts, seededSymbols);
  hubConn->setOnConnected([ex, stop, &cfg, reseeds = routing.reseeds,
                           link = std::weak_ptr<hub::Link>(hubConn),
                           sessions = *accounts](bool first) mutable {
    if (auto l = link.lock()) {
      util::spawn(ex, app::answerMissedRequests(stop, cfg, l, sessions), "missed requests");
    }
    reseeds.try_put(first ? "hub connection" : "hub reconnection");
  });
  hubConn->setOnChangesDropped(
      [reseeds = routing.reseeds]() mutable { reseeds.try_put("a dropped change"); });
  util::spawn(ex, routes::runRoutesManager(stop, std::move(routing)), "routes manager");

  for (size_t i = 0; i < cfg.markets.size(); ++i) {
    util::spawn(ex,
                market::runMarket(stop, cfg, cfg.markets[i], markets[i].notify, hubConn->marketLane,
                                  markets[i].book, markets[i].published),
                fmt::format("market {}", cfg.markets[i].symbol));
  }
  util::spawn(
      ex,
      [](std::shared_ptr<exchange::StreamClient> stream,
         util::Context stop) -> asio::awaitable<void> { co_await stream->run(stop); }(stream, stop),
      "lighter_ws");

  // The hub connection starts last, so that whatever start-up published waits in its queue.
  co_await hubConn->reconnectLoop(stop, hubSettings(cfg));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::parseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }

  if (parsed.options->checkConfig) {
    auto summary = app::checkConfig(parsed.options->configPath);
    if (!summary) {
      std::fputs(fmt::format("lighter: {}\n", summary.error()).c_str(), stderr);
      return 1;
    }
    std::fputs(fmt::format("lighter: {}\n", *summary).c_str(), stdout);
    return 0;
  }

  auto loaded = config::loadConfig(parsed.options->configPath);
  if (!loaded) {
    util::logf("lighter: config: {}", loaded.error());
    exitNow(1);
  }
  const config::Config cfg = std::move(*loaded);
  if (cfg.markets.empty()) {
    util::logf("lighter: no markets configured");
    exitNow(1);
  }
  auto accounts = config::resolvedAccounts(cfg);
  util::logf("lighter: venue={} accounts={} markets={} chainId={}", cfg.venue, accounts.size(),
             cfg.markets.size(), config::chainID(cfg));

  // The main thread waits for the main task, or for the grace period after a stop signal.
  struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<util::Clock::time_point> stopAt;
  } ending;

  auto stop = util::Context::background().withCancel();
  interceptStopSignals(stop, [&ending] {
    std::lock_guard lk(ending.mu);
    ending.stopAt = util::Clock::now();
    ending.cv.notify_all();
  });

  asio::io_context ioc;
  // A coroutine lambda's captures die with the lambda object, so the main task takes what it
  // needs as parameters, which live in its frame.
  util::spawn(
      ioc.get_executor(),
      [](const config::Config& cfg, util::Context stop, Ending& ending) -> asio::awaitable<void> {
        co_await runService(cfg, stop);
        std::lock_guard lk(ending.mu);
        ending.finished = true;
        ending.cv.notify_all();
      }(cfg, stop, ending),
      "main");

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  {
    std::unique_lock lk(ending.mu);
    ending.cv.wait(lk, [&] { return ending.finished || ending.stopAt; });
    if (!ending.finished) {
      ending.cv.wait_until(lk, *ending.stopAt + kStopGrace, [&] { return ending.finished; });
    }
  }
  if (!stop.done()) util::fatal("task main ended without a stop signal");

  util::logf("lighter: stopped");
  exitNow(0);
}
