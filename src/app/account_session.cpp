/*
 * Builds one account's session and starts its two long-lived tasks, the order intake and the fill
 * listener, on a single strand made from the base executor. The order manager and the fill
 * listener share one account state, so both must run on that strand.
 */
#include "app/account_session.h"

#include <boost/asio/strand.hpp>

#include "util/task.h"

namespace app {

namespace asio = boost::asio;

// Members are initialised in declaration order. So send_ copies the queue before it is moved into
// the order manager, and state_, accountId_ and exchange_ are already set when orders_ is built
// from them.
AccountSession::AccountSession(asio::any_io_executor ex, const config::Config& cfg,
                               const config::AccountConfig& account,
                               std::shared_ptr<exchange::RestClient> exchange, double feeRate,
                               hub::EnvelopeQueue send, orders::BooksTable books)
    : strand_(asio::make_strand(util::baseExecutor(ex))),
      cfg_(cfg),
      accountIndex_(account.accountIndex),
      accountAddress_(account.accountAddress),
      send_(send),
      accountId_(account.accountID),
      feeRate_(feeRate),
      exchange_(std::move(exchange)),
      orders_(std::make_shared<orders::OrderManager>(cfg, accountIndex_, accountId_, exchange_,
                                                     std::move(send), std::move(books), state_)) {
  // Read by the trade processing; set before any task of the account runs.
  state_->feeRate = feeRate;
}

void AccountSession::start(util::Context stop, hub::OrderRequestQueue orders,
                           positions::MarketStatsTable marketStats) {
  intake_ = orders;
  // Each task is an immediately invoked coroutine lambda that takes its shared pointers and queues
  // as parameters. Those live in the coroutine frame, so the manager and listener stay alive as
  // long as their task runs.
  util::spawnOn(
      strand_,
      [](std::shared_ptr<orders::OrderManager> m, util::Context stop, hub::OrderRequestQueue q)
          -> asio::awaitable<void> { co_await m->run(stop, q); }(orders_, stop, orders),
      fmt::format("order intake {}", accountIndex_));
  // The setup keeps a pointer to the referenced configuration, which must outlive the listener.
  orders::FillListenerSetup setup{&cfg_,           accountId_, accountIndex_,
                                  accountAddress_, routes_,    std::move(marketStats)};
  auto listener = std::make_shared<orders::FillListener>(std::move(setup), send_, orders_, state_);
  util::spawnOn(
      strand_,
      [](std::shared_ptr<orders::FillListener> l, util::Context stop,
         exchange::RawMessageQueue account, exchange::RawMessageQueue stats,
         orders::FeeSeedQueue fees) -> asio::awaitable<void> {
        co_await l->run(stop, account, stats, fees);
      }(listener, stop, streams_.accountAll, streams_.userStats, feeSeeds_),
      fmt::format("fill listener {}", accountIndex_));
}

}  // namespace app
