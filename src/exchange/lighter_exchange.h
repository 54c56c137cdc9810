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
struct respSendTx {
  int64_t Code = 0;
  std::string Message;
  std::string TxHash;
  int64_t PredictedExecutionTimeMs = 0;
  int64_t VolumeQuotaRemaining = 0;
};
constexpr auto jsonRecord(const respSendTx*) {
  using namespace util::json;
  return record("respSendTx", field("code", &respSendTx::Code),
                field("message", &respSendTx::Message), field("tx_hash", &respSendTx::TxHash),
                field("predicted_execution_time_ms", &respSendTx::PredictedExecutionTimeMs),
                field("volume_quota_remaining", &respSendTx::VolumeQuotaRemaining));
}

struct restOrder {
  int64_t ClientOrderIndex = 0;
  std::string Status;
  std::string InitialBaseAmount;
  std::string FilledBaseAmount;
  std::string Price;

  bool operator==(const restOrder&) const = default;
};
constexpr auto jsonRecord(const restOrder*) {
  using namespace util::json;
  return record("restOrder", field("client_order_index", &restOrder::ClientOrderIndex),
                field("status", &restOrder::Status),
                field("initial_base_amount", &restOrder::InitialBaseAmount),
                field("filled_base_amount", &restOrder::FilledBaseAmount),
                field("price", &restOrder::Price));
}

// The answer of both order-list endpoints.
struct restOrdersResp {
  int64_t Code = 0;
  std::vector<restOrder> Orders;
};
constexpr auto jsonRecord(const restOrdersResp*) {
  using namespace util::json;
  return record("restOrdersResp", field("code", &restOrdersResp::Code),
                field("orders", &restOrdersResp::Orders));
}

struct restAccountPosition {
  int16_t MarketID = 0;
  int64_t Sign = 0;
  std::string Position;
};
constexpr auto jsonRecord(const restAccountPosition*) {
  using namespace util::json;
  return record("restAccountPosition", field("market_id", &restAccountPosition::MarketID),
                field("sign", &restAccountPosition::Sign),
                field("position", &restAccountPosition::Position));
}

struct restAccount {
  std::vector<restAccountPosition> Positions;
};
constexpr auto jsonRecord(const restAccount*) {
  using namespace util::json;
  return record("restAccount", field("positions", &restAccount::Positions));
}

// The answer of the account endpoint.
struct restAccountResp {
  int64_t Code = 0;
  std::vector<restAccount> Accounts;
};
constexpr auto jsonRecord(const restAccountResp*) {
  using namespace util::json;
  return record("restAccountResp", field("code", &restAccountResp::Code),
                field("accounts", &restAccountResp::Accounts));
}

// The answer of the account limits endpoint.
struct restAccountLimitsResp {
  int64_t Code = 0;
  std::string UserTier;
  std::string UserTierName;
};
constexpr auto jsonRecord(const restAccountLimitsResp*) {
  using namespace util::json;
  return record("restAccountLimitsResp", field("code", &restAccountLimitsResp::Code),
                field("user_tier", &restAccountLimitsResp::UserTier),
                field("user_tier_name", &restAccountLimitsResp::UserTierName));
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

class exchangeClient {
 public:
  // `http` defaults to the process-wide pooled client; it must outlive this client.
  exchangeClient(std::shared_ptr<lighterClient> signer, std::string restURL,
                 net::HttpClient* http = nullptr);

  lighterClient& signer() const { return *signer_; }
  const std::string& restURL() const { return restURL_; }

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
  asio::awaitable<util::Result<respSendTx>> postTx(const util::Context& ctx, uint8_t txType,
                                                   std::string txInfo);
  // One sendTx exchange.
  asio::awaitable<util::Result<respSendTx>> doPostTx(const util::Context& ctx, uint8_t txType,
                                                     std::string txInfo);

  // At most 100 orders of one market from `path` (one of the two order-list paths).
  asio::awaitable<util::Result<std::vector<restOrder>>> getOrders(const util::Context& ctx,
                                                                  std::string path,
                                                                  int64_t accountIndex,
                                                                  int16_t marketIndex,
                                                                  std::string authToken);
  // The order from the active list, else from the inactive list; nullopt when neither has it.
  asio::awaitable<util::Result<std::optional<restOrder>>> queryOrderByCloid(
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

  std::shared_ptr<lighterClient> signer_;
  std::string restURL_;
  net::HttpClient& http_;
};

}  // namespace exchange
