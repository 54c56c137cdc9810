#pragma once

// Per-account wiring: for each account the signer, the REST client, the fee tier, the order
// queue registered with the hub connection, the account's stream queues and its session, whose
// intake task starts at once.

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/account_session.h"
#include "config/config.h"
#include "exchange/lighter_exchange.h"
#include "exchange/lighter_ws.h"
#include "hub/conn.h"
#include "routes/seed.h"
#include "util/context.h"

namespace app {

// Keyed by account id; a later account with the same id replaces an earlier one's entry (its
// tasks keep running, but nothing reaches it).
using AccountSessions = std::map<std::string, std::shared_ptr<AccountSession>>;

// Each account's route set, by account id.
routes::RouteSets routeSetsOf(const AccountSessions& sessions);

// The fee rate an account's fee tracking uses: the tier's rate when it is known, else 0 (fee
// tracking off), with the log line that says which.
boost::asio::awaitable<double> accountFeeRate(const util::Context& stop,
                                              exchange::RestClient& client);

// Wires every account in order and starts each one's intake task as soon as it is wired. A
// signer that cannot be created is returned as the error (the process then ends).
boost::asio::awaitable<util::Result<AccountSessions>> wireAccounts(
    util::Context stop, const config::Config& cfg, hub::Link& hubConn,
    exchange::StreamClient& stream, const orders::BooksTable& books,
    const positions::MarketStatsTable& marketStats);

// After every connection: answers with one "exception" each request the hub took while the link
// was down or the service was not running (open at the hub, still "new", never read by this
// process). It is not placed late: the trader may have acted on its absence meanwhile.
boost::asio::awaitable<void> answerMissedRequests(util::Context stop, const config::Config& cfg,
                                                  std::shared_ptr<hub::Link> link,
                                                  AccountSessions sessions);

}  // namespace app
