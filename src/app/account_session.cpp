#include "app/account_session.h"

#include <boost/asio/strand.hpp>

#include "util/task.h"

namespace app {

namespace asio = boost::asio;

AccountSession::AccountSession(asio::any_io_executor ex, const config::Config& cfg,
                               const config::AccountConfig& account,
                               std::shared_ptr<exchange::RestClient> exchange, double feeRate,
                               hub::EnvelopeQueue send, orders::BooksTable books)
    : strand_(asio::make_strand(util::baseExecutor(ex))),
      accountIndex_(account.accountIndex),
      accountId_(account.accountID),
      feeRate_(feeRate),
      exchange_(std::move(exchange)),
      orders_(std::make_shared<orders::OrderManager>(cfg, accountIndex_, accountId_, exchange_,
                                                     std::move(send), std::move(books), state_)) {
  // Read by the trade processing; set before any task of the account runs.
  state_->feeRate = feeRate;
}

void AccountSession::start(util::Context stop, hub::EnvelopeQueue orders) {
  util::spawnOn(
      strand_,
      [](std::shared_ptr<orders::OrderManager> m, util::Context stop, hub::EnvelopeQueue q)
          -> asio::awaitable<void> { co_await m->run(stop, q); }(orders_, stop, orders),
      fmt::format("order intake {}", accountIndex_));
}

}  // namespace app
