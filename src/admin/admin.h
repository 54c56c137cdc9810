#pragma once

// The admin listener: Prometheus metrics, health and readiness, and a live status page, for the
// operator. It only reads: every figure belongs to the component that counts it (relaxed
// atomics), a book's best prices and a queue's depth are read under their own short locks (one
// read each, never the whole page), an account's live orders are copied on the account's strand,
// and what the hub was told reaches the page through a queue of its own. So a scrape or a page
// view never holds a lock the order path waits for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/trail.h"
#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/conn.h"
#include "market/market.h"
#include "net/server/server.h"
#include "orders/orders.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"

namespace admin {

// A book that had no frame for longer than this makes the service not ready.
inline constexpr auto kBookFreshness = std::chrono::seconds(10);

struct MarketView {
  std::string symbol;
  int marketIndex = 0;
  std::shared_ptr<const exchange::LocalBook> book;
  std::shared_ptr<const exchange::BookStats> bookStats;
  std::shared_ptr<const market::PublisherStats> published;
};

struct AccountView {
  std::string name;       // the hub's id of the account ("account-1" in the single-account form)
  std::string accountID;  // as configured (the hub link's key; empty in the single-account form)
  int64_t accountIndex = 0;
  boost::asio::any_io_executor strand;
  // Its live orders are read on the strand; its figures from anywhere.
  std::shared_ptr<orders::OrderManager> orders;
  std::shared_ptr<exchange::RestClient> exchange;
  std::optional<hub::OrderRequestQueue> intake;
  std::optional<exchange::RawMessageQueue> accountAll;
  std::optional<exchange::RawMessageQueue> userStats;
};

// What the listener reads from the start; the accounts follow once they are wired.
struct Sources {
  const config::Config* cfg = nullptr;
  std::shared_ptr<hub::Link> hub;
  std::shared_ptr<exchange::StreamClient> stream;
  std::vector<MarketView> markets;
};

// One failing readiness condition.
struct NotReady {
  std::string check;
  std::string reason;
};

class Admin : public std::enable_shared_from_this<Admin> {
 public:
  Admin(boost::asio::any_io_executor ex, Sources sources);
  ~Admin();

  // Binds the address and starts serving; "listen tcp ...: <why>" when it cannot.
  util::Status listen(const config::ListenAddress& at);
  uint16_t port() const;
  void stop();

  // The accounts, once wired; until then the pages list none.
  void setAccounts(std::vector<AccountView> accounts);

  // For hub::Link::setOnWritten: hands the envelopes the status page shows to the listener's
  // own task, which keeps the record. Never waits; an envelope that finds the queue full is
  // counted and left out of the page.
  std::function<void(hub::Envelope&&)> recorder();
  // The task that keeps the record, until the stop signal.
  boost::asio::awaitable<void> runRecorder(util::Context stop);

  // The pages' contents, as served.
  std::string metricsText() const;
  std::vector<NotReady> readiness() const;
  boost::asio::awaitable<std::string> statusJSON() const;

 private:
  std::shared_ptr<const std::vector<AccountView>> accounts() const;
  // Serves `page` at `path` to GET requests; other methods get 405.
  void route(const std::string& path,
             std::function<boost::asio::awaitable<net::ServerResponse>(const Admin&)> page);

  Sources sources_;
  net::Server server_;
  std::atomic<std::shared_ptr<const std::vector<AccountView>>> accounts_;
  util::Channel<hub::Envelope> recordQueue_{kRecordQueueCapacity};
  std::shared_ptr<util::metrics::Counter> recordDropped_ =
      std::make_shared<util::metrics::Counter>();
  Trail trail_;
};

}  // namespace admin
