#pragma once

// One account's session: everything the service keeps for one exchange account, and the one
// strand its tasks run on (the order intake, its sync tasks and, beside them, the fill
// listener). The account's order state is plain data owned by that strand.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.h"
#include "exchange/lighter_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/events.h"
#include "orders/fill_listener.h"
#include "orders/orders.h"
#include "orders/state.h"
#include "routes/routes.h"
#include "util/context.h"

namespace app {

// The two stream queues of an account, read by its fill listener.
struct AccountStreams {
  exchange::RawMessageQueue accountAll{exchange::kAccountAllCapacity};
  exchange::RawMessageQueue userStats{exchange::kUserStatsCapacity};
};

class AccountSession {
 public:
  AccountSession(boost::asio::any_io_executor ex, const config::Config& cfg,
                 const config::AccountConfig& account,
                 std::shared_ptr<exchange::RestClient> exchange, double feeRate,
                 hub::EnvelopeQueue send, orders::BooksTable books);

  // Starts the order intake on the session's strand, then the fill listener beside it.
  void start(util::Context stop, hub::OrderRequestQueue orders,
             positions::MarketStatsTable marketStats);

  const boost::asio::any_io_executor& strand() const { return strand_; }
  int64_t accountIndex() const { return accountIndex_; }
  const std::string& accountId() const { return accountId_; }
  double feeRate() const { return feeRate_; }
  const std::shared_ptr<exchange::RestClient>& exchange() const { return exchange_; }
  const std::shared_ptr<routes::RouteSet>& routes() const { return routes_; }
  AccountStreams& streams() { return streams_; }
  // Fee amounts for the fill listener's ledger (start-up passes, new routes).
  orders::FeeSeedQueue& feeSeeds() { return feeSeeds_; }
  // Touched only on the strand.
  orders::OrderManager& orders() { return *orders_; }
  const std::shared_ptr<orders::OrderManager>& orderManager() const { return orders_; }
  // The order queue the intake reads; set by start().
  const std::optional<hub::OrderRequestQueue>& intake() const { return intake_; }

 private:
  boost::asio::any_io_executor strand_;
  const config::Config& cfg_;
  const int64_t accountIndex_;
  const std::string accountAddress_;
  hub::EnvelopeQueue send_;
  const std::string accountId_;
  const double feeRate_;
  const std::shared_ptr<exchange::RestClient> exchange_;
  const std::shared_ptr<routes::RouteSet> routes_ = std::make_shared<routes::RouteSet>();
  AccountStreams streams_;
  orders::FeeSeedQueue feeSeeds_{orders::kFeeSeedCapacity};
  const std::shared_ptr<orders::AccountState> state_ = std::make_shared<orders::AccountState>();
  const std::shared_ptr<orders::OrderManager> orders_;
  std::optional<hub::OrderRequestQueue> intake_;
};

}  // namespace app
