#pragma once

// Per-account wiring: for each account the signer, the REST client, the fee tier, the order
// queue registered with the hub connection, the account's stream queues, the route set and the
// order manager with its intake task; and the tables the start-up passes and the routes manager
// work from.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/lighter_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/conn.h"
#include "orders/orders.h"
#include "positions/routes.h"
#include "util/context.h"

namespace app {

// The two stream queues of an account, read by its fill listener.
struct AccountStreams {
  exchange::RawMessageQueue accountAll{exchange::kAccountAllCapacity};
  exchange::RawMessageQueue userStats{exchange::kUserStatsCapacity};
};

// Keyed by account id; a later account with the same id replaces an earlier one's entry.
struct AccountTables {
  std::map<std::string, std::shared_ptr<positions::routeSet>> accountRouteSets;
  std::map<std::string, orders::FeeSeedQueue> accountFeeSeedChs;
  std::map<std::string, std::shared_ptr<exchange::exchangeClient>> accountExchanges;
  std::map<std::string, int64_t> accountIndices;
  std::map<std::string, std::shared_ptr<orders::orderManager>> orderManagers;
  std::map<std::string, AccountStreams> accountStreams;
};

// The fee rate an account's fee tracking uses: the tier's rate when it is known, else 0 (fee
// tracking off), with the log line that says which.
boost::asio::awaitable<double> accountFeeRate(const util::Context& stop,
                                              exchange::exchangeClient& client);

// Wires every account in order and starts each one's intake task as soon as it is wired. A
// signer that cannot be created is returned as the error (the process then ends).
boost::asio::awaitable<util::Result<AccountTables>> wireAccounts(
    util::Context stop, const config::Config& cfg, hub::lighterConn& hubConn,
    exchange::lighterWS& stream, const orders::BooksTable& books, const orders::StatsTable& stats);

}  // namespace app
