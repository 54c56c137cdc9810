#pragma once

// One account's order manager: takes the order envelopes the hub routes to the account, places
// new orders and carries out commands on live ones. It runs on the account's strand, beside the
// account's other tasks, and keeps its live orders in the account's state, which that strand
// alone owns.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_exchange.h"
#include "hub/events.h"
#include "orders/account_msg.h"
#include "orders/state.h"
#include "orders/stats.h"
#include "routes/routes.h"
#include "util/context.h"

namespace orders {

namespace asio = boost::asio;

inline constexpr size_t kOrderQueueCapacity = 256;

using BooksTable = std::map<int16_t, std::shared_ptr<exchange::LocalBook>>;

// The client order index: one counter for the whole process, started at the Unix time in
// milliseconds, so indices never repeat within a run and stay apart across restarts.
int64_t nextCLOID();

// The kinds of inbound order envelope, by topic.
enum class Command { sync, cancel, expiry, reprice, resize, place };
struct Classified {
  Command command = Command::place;
  std::string baseTopic;
};
Classified classifyTopic(std::string_view topic);
// The `action` word of a command's events.
std::string_view actionOf(Command c);

// The "exception" answering a request refused before it reached the account's intake (its
// queue was full, its payload too large or not an order payload). Empty when the envelope is not
// a request (an order's own event, a status other than "new") or its order id cannot be read.
std::optional<hub::Envelope> refusalFor(std::string_view source, const hub::Envelope& request,
                                        std::string_view why, std::string_view accountID);

// The reason a reduce-only order may not go ahead, or empty when it may.
std::string checkReduceOnly(const hub::OrderPayload& p,
                            const std::map<std::string, double>& positions);

class OrderManager : public std::enable_shared_from_this<OrderManager> {
 public:
  // `state` is the account's, shared with its other tasks; every call runs on the account's
  // strand.
  OrderManager(const config::Config& cfg, int64_t accountIndex, std::string accountId,
               std::shared_ptr<exchange::RestClient> exchange, hub::EnvelopeQueue send,
               BooksTable books, std::shared_ptr<AccountState> state);

  // The intake task: one envelope at a time, in arrival order, until the stop signal or the
  // queue closes.
  asio::awaitable<void> run(util::Context ctx, hub::OrderRequestQueue orders);
  // Processes one inbound envelope to completion, exchange calls included.
  asio::awaitable<void> handle(const util::Context& ctx, hub::OrderRequest request);

  // The scaled worst price of a market order, from the local book and the configured slippage.
  util::Result<uint32_t> marketOrderPrice(const config::MarketConfig& market, bool isAsk) const;

  // Venue order resolution: asks the exchange for the order named by the payload's cloid and
  // publishes what it finds.
  asio::awaitable<void> syncOrder(util::Context ctx, std::string baseTopic,
                                  hub::OrderPayload payload);
  asio::awaitable<void> resolveVenueOrder(const util::Context& ctx, const std::string& baseTopic,
                                          int64_t cloid,
                                          const std::optional<exchange::RestOrder>& rec,
                                          std::string_view source,
                                          const hub::OrderPayload& hubPayload);

  // At start-up: every order the hub holds as open under the route, found on the exchange by
  // its client order index and resolved with the source "reconcile"; the ones still working are
  // tracked again. Every outcome is a log line or a hub event.
  asio::awaitable<void> reconcileOpenOrders(util::Context ctx, routes::RouteConfig route);

  // After the account's stream was subscribed afresh: live orders the exchange ended while the
  // stream was not listening (or whose messages were lost) are resolved from its order lists,
  // with the source "resync". Orders it still works, or does not list yet, are left alone.
  asio::awaitable<void> resyncLiveOrders(util::Context ctx);

  const AccountState& state() const { return *state_; }
  // What the account's order handling counts, for the admin listener.
  std::shared_ptr<const OrderStats> stats() const { return stats_; }

  // Applies one account message's order updates, then its trades; returns its positions object
  // (market id to the raw position entry) when it has one.
  asio::awaitable<std::optional<std::map<std::string, std::string>>> processAccountMsg(
      const util::Context& ctx, std::string_view raw);
  asio::awaitable<void> processOrderUpdate(const util::Context& ctx, const AccountOrder& wo);
  asio::awaitable<void> processTrade(const util::Context& ctx, const AccountTrade& t);

  // After a submission whose outcome is unknown: the order as the exchange has it by its cloid,
  // looked up a few times with growing pauses until `settled` accepts it. Empty when it never
  // showed (or the lookups failed; the last failure is then in `lastError`).
  asio::awaitable<std::optional<exchange::RestOrder>> lookUpAfterUnknown(
      const util::Context& ctx, int16_t marketIndex, int64_t cloid,
      bool (*settled)(const exchange::RestOrder&), std::optional<util::Error>& lastError);

 private:
  asio::awaitable<void> placeNew(const util::Context& ctx, const std::string& baseTopic,
                                 const hub::OrderPayload& p, util::Clock::time_point readAt);
  // The order and market a command names; empty once its refusal has been published.
  struct CommandTarget {
    int64_t cloid = 0;
    const config::MarketConfig* market = nullptr;
  };
  asio::awaitable<std::optional<CommandTarget>> commandTarget(const util::Context& ctx,
                                                              const Classified& c,
                                                              const hub::OrderPayload& cmd);
  // An "exception" answering a command, with its action and, once known, the order's cloid.
  asio::awaitable<void> refuseCommand(const util::Context& ctx, const Classified& c,
                                      const hub::OrderPayload& p, std::string_view message,
                                      std::optional<int64_t> cloid = std::nullopt);
  asio::awaitable<void> cancel(const util::Context& ctx, const Classified& c,
                               const hub::OrderPayload& cmd, util::Clock::time_point readAt);
  // The answers to a placement or a cancel whose outcome is unknown, from the exchange's record.
  asio::awaitable<void> resolvePlacement(util::Context ctx, std::string baseTopic,
                                         hub::OrderPayload p, int64_t cloid, int16_t marketIndex,
                                         util::Error cause);
  asio::awaitable<void> resolveCancel(util::Context ctx, Classified c, hub::OrderPayload cmd,
                                      int64_t cloid, int16_t marketIndex, util::Error cause);
  asio::awaitable<void> amend(const util::Context& ctx, const Classified& c,
                              const hub::OrderPayload& cmd, util::Clock::time_point readAt);
  // Counts the time from the request's arrival (when the hub link read it) to the exchange's
  // answer; nothing for a request that came another way or when the service is stopping.
  void observePath(const util::Context& ctx, TxKind kind, util::Clock::time_point readAt);

  asio::awaitable<void> publish(const util::Context& ctx, hub::Envelope env);
  asio::awaitable<void> exception(const util::Context& ctx, std::string_view baseTopic,
                                  const hub::OrderPayload& p, hub::Meta meta);

  const config::Config& cfg_;
  const int64_t accountIndex_;
  const std::string accountId_;
  const std::shared_ptr<exchange::RestClient> exchange_;
  hub::EnvelopeQueue send_;
  const BooksTable books_;
  const std::shared_ptr<AccountState> state_;
  // Bounds each submission and lookup, so one slow answer holds the account's intake no longer.
  const std::chrono::milliseconds requestTimeout_;
  const std::shared_ptr<OrderStats> stats_ = std::make_shared<OrderStats>();
};

}  // namespace orders
