#pragma once

// The per-account client of the exchange's REST API: submits the signer's transactions and
// performs the few reads the service needs (orders, one order by client index, the position of
// a market, the fee tier). It keeps no state of its own and may be used from several tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exchange/lighter_client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json_record.h"
#include "util/metrics.h"

namespace net {
class HttpClient;
}

namespace exchange {

inline constexpr std::string_view kSendTxPath = "/api/v1/sendTx";
inline constexpr std::string_view kActiveOrdersPath = "/api/v1/accountActiveOrders";
inline constexpr std::string_view kInactiveOrdersPath = "/api/v1/accountInactiveOrders";
inline constexpr std::string_view kAccountPath = "/api/v1/account";
inline constexpr std::string_view kAccountLimitsPath = "/api/v1/accountLimits";

// The answer of the sendTx endpoint.
struct SendTxResp {
  int64_t code = 0;
  std::string message;
  std::string txHash;
  int64_t predictedExecutionTimeMs = 0;
  int64_t volumeQuotaRemaining = 0;
};
constexpr auto jsonRecord(const SendTxResp*) {
  using namespace util::json;
  return record("respSendTx", field("code", &SendTxResp::code),
                field("message", &SendTxResp::message), field("tx_hash", &SendTxResp::txHash),
                field("predicted_execution_time_ms", &SendTxResp::predictedExecutionTimeMs),
                field("volume_quota_remaining", &SendTxResp::volumeQuotaRemaining));
}

struct RestOrder {
  int64_t clientOrderIndex = 0;
  std::string status;
  std::string initialBaseAmount;
  std::string filledBaseAmount;
  std::string price;

  bool operator==(const RestOrder&) const = default;
};
constexpr auto jsonRecord(const RestOrder*) {
  using namespace util::json;
  return record("restOrder", field("client_order_index", &RestOrder::clientOrderIndex),
                field("status", &RestOrder::status),
                field("initial_base_amount", &RestOrder::initialBaseAmount),
                field("filled_base_amount", &RestOrder::filledBaseAmount),
                field("price", &RestOrder::price));
}

// The answer of both order-list endpoints.
struct RestOrdersResp {
  int64_t code = 0;
  std::vector<RestOrder> orders;
};
constexpr auto jsonRecord(const RestOrdersResp*) {
  using namespace util::json;
  return record("restOrdersResp", field("code", &RestOrdersResp::code),
                field("orders", &RestOrdersResp::orders));
}

struct RestAccountPosition {
  int16_t marketID = 0;
  int64_t sign = 0;
  std::string position;
};
constexpr auto jsonRecord(const RestAccountPosition*) {
  using namespace util::json;
  return record("restAccountPosition", field("market_id", &RestAccountPosition::marketID),
                field("sign", &RestAccountPosition::sign),
                field("position", &RestAccountPosition::position));
}

struct RestAccount {
  std::vector<RestAccountPosition> positions;
};
constexpr auto jsonRecord(const RestAccount*) {
  using namespace util::json;
  return record("restAccount", field("positions", &RestAccount::positions));
}

// The answer of the account endpoint.
struct RestAccountResp {
  int64_t code = 0;
  std::vector<RestAccount> accounts;
};
constexpr auto jsonRecord(const RestAccountResp*) {
  using namespace util::json;
  return record("restAccountResp", field("code", &RestAccountResp::code),
                field("accounts", &RestAccountResp::accounts));
}

// The answer of the account limits endpoint.
struct RestAccountLimitsResp {
  int64_t code = 0;
  std::string userTier;
  std::string userTierName;
};
constexpr auto jsonRecord(const RestAccountLimitsResp*) {
  using namespace util::json;
  return record("restAccountLimitsResp", field("code", &RestAccountLimitsResp::code),
                field("user_tier", &RestAccountLimitsResp::userTier),
                field("user_tier_name", &RestAccountLimitsResp::userTierName));
}

struct TierRate {
  double rate = 0;
  bool known = false;
};
// The fee rate (a plain fraction) of a tier word, matched exactly; unknown tiers have rate 0.
TierRate tierFeeRate(std::string_view userTier);

struct AccountFeeRate {
  double rate = 0;
  std::string tier;
  bool known = false;
};

// The REST base with every trailing '/' removed, followed by `path`, parsed as a URL, with
// `set` replacing same-named keys of its query; the whole query is then written with keys in
// ascending order. An error when the joined text does not parse.
util::Result<std::string> restURLWithQuery(std::string_view restURL, std::string_view path,
                                           const QueryPairs& set);

class RestClient {
 public:
  // `http` defaults to the process-wide pooled client; it must outlive this client.
  RestClient(std::shared_ptr<Signer> signer, std::string restURL, net::HttpClient* http = nullptr);

  Signer& signer() const { return *signer_; }
  const std::string& restURL() const { return restURL_; }

  // What the client counts of its submissions; read from any thread.
  struct Stats {
    util::metrics::CodeCounters rejectedByCode;  // refused with the exchange's code
    util::metrics::CodeCounters rejectedByHttp;  // refused with an HTTP status below 500, no code
    util::metrics::Counter outcomeUnknown;       // no answer that tells either way
  };
  const Stats& stats() const { return stats_; }

  // Sign, submit, return the transaction hash. Signing errors come back unchanged with no
  // request sent; submission errors come back unchanged after the nonce was invalidated.
  asio::awaitable<util::Result<std::string>> placeOrder(const util::Context& ctx,
                                                        int16_t marketIndex,
                                                        int64_t clientOrderIndex,
                                                        int64_t baseAmount, uint32_t price,
                                                        bool isAsk, bool reduceOnly, bool postOnly);
  asio::awaitable<util::Result<std::string>> placeMarketOrder(
      const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
      uint32_t worstPrice, bool isAsk, bool reduceOnly);
  // Note the order of price and size, the reverse of signModifyOrder's.
  asio::awaitable<util::Result<std::string>> amendOrder(const util::Context& ctx,
                                                        int16_t marketIndex,
                                                        int64_t clientOrderIndex, uint32_t newPrice,
                                                        int64_t newBaseAmount);
  asio::awaitable<util::Status> cancelOrder(const util::Context& ctx, int16_t marketIndex,
                                            int64_t orderIndex);

  // doPostTx, invalidating the signer's nonce on any failure.
  asio::awaitable<util::Result<SendTxResp>> postTx(const util::Context& ctx, uint8_t txType,
                                                   std::string txInfo);
  // One sendTx exchange.
  asio::awaitable<util::Result<SendTxResp>> doPostTx(const util::Context& ctx, uint8_t txType,
                                                     std::string txInfo);

  // At most 100 orders of one market from `path` (one of the two order-list paths).
  asio::awaitable<util::Result<std::vector<RestOrder>>> getOrders(const util::Context& ctx,
                                                                  std::string path,
                                                                  int64_t accountIndex,
                                                                  int16_t marketIndex,
                                                                  std::string authToken);
  // The order from the active list, else from the inactive list; nullopt when neither has it.
  asio::awaitable<util::Result<std::optional<RestOrder>>> queryOrderByCloid(
      const util::Context& ctx, int64_t accountIndex, int16_t marketIndex,
      int64_t clientOrderIndex);
  // sign × size of the account's position in the market; 0 without one.
  asio::awaitable<util::Result<double>> fetchSignedPositionSize(const util::Context& ctx,
                                                                int64_t accountIndex,
                                                                int16_t marketIndex);
  asio::awaitable<util::Result<AccountFeeRate>> fetchAccountFeeRate(const util::Context& ctx,
                                                                    int64_t accountIndex,
                                                                    std::string authToken);

 private:
  // A GET of a read endpoint: the body, or "HTTP %d: %s" for a status of 400 or above.
  asio::awaitable<util::Result<std::string>> getBody(const util::Context& ctx,
                                                     std::string_view path, const QueryPairs& q,
                                                     const std::string* authToken);

  std::shared_ptr<Signer> signer_;
  std::string restURL_;
  net::HttpClient& http_;
  Stats stats_;
};

}  // namespace exchange
