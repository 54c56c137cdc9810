#pragma once

// The per-account signer: turns order requests into signed exchange transactions, makes auth
// tokens, and owns the account's transaction nonce (fetched once from the exchange, then counted
// on locally, forgotten whenever a transaction may not have been accepted).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "signing/signer.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json_record.h"
#include "util/metrics.h"

namespace net {
class HttpClient;
}

namespace exchange {

namespace asio = boost::asio;

// Time limits of the signer's own lookups (next nonce, API keys): overall, and for opening a
// connection.
inline constexpr auto kLookupTimeout = std::chrono::seconds(30);
inline constexpr auto kLookupConnectTimeout = std::chrono::seconds(10);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A query or form text as the exchange's clients write it: keys in ascending order (the values
// of one key in their given order), keys and values percent-encoded with blanks as '+' and only
// letters, digits and "-_.~" left as they are.
std::string encodeQuery(QueryPairs pairs);
std::string queryEscape(std::string_view s);
// The pairs of a query text; pairs that do not decode (bad escapes, a ';' in the key) are left
// out.
QueryPairs parseQuery(std::string_view query);

// Text without the surrounding white space.
std::string_view trimSpace(std::string_view s);

// One API key the exchange has registered for an account.
struct ApiKey {
  int64_t accountIndex = 0;
  int64_t apiKeyIndex = 0;
  int64_t nonce = 0;
  std::string publicKey;
  int64_t transactionTime = 0;
};
constexpr auto jsonRecord(const ApiKey*) {
  using namespace util::json;
  return record("api key", field("account_index", &ApiKey::accountIndex),
                field("api_key_index", &ApiKey::apiKeyIndex), field("nonce", &ApiKey::nonce),
                field("public_key", &ApiKey::publicKey),
                field("transaction_time", &ApiKey::transactionTime));
}

// The exchange's answer to GET /api/v1/apikeys.
struct ApiKeysResp {
  int64_t code = 0;
  std::string message;
  std::vector<ApiKey> apiKeys;
};
constexpr auto jsonRecord(const ApiKeysResp*) {
  using namespace util::json;
  return record("api keys", field("code", &ApiKeysResp::code),
                field("message", &ApiKeysResp::message), field("api_keys", &ApiKeysResp::apiKeys));
}

// The exchange's answer to GET /api/v1/nextNonce.
struct NextNonceResp {
  int64_t code = 0;
  std::string message;
  int64_t nonce = 0;
};
constexpr auto jsonRecord(const NextNonceResp*) {
  using namespace util::json;
  return record("next nonce", field("code", &NextNonceResp::code),
                field("message", &NextNonceResp::message), field("nonce", &NextNonceResp::nonce));
}

// The "{AccountIndex:1 ApiKeyIndex:2 ...}" form an API key record is shown in.
std::string formatApiKey(const ApiKey& k);

// The signer's own HTTP lookups: scheme and host of the REST base URL with the lookup's path
// (a path prefix of the base is not kept), query keys in ascending order. Each request is bounded
// by kLookupTimeout on top of the caller's context. Keeps the public keys the exchange lists per
// API key index of an account (a lookup replaces all of that account's keys).
class LookupClient {
 public:
  LookupClient(std::string baseURL, net::HttpClient& http);

  // The lookup URL for `path` and the query pairs (sorted here); an error when the base does not
  // parse.
  util::Result<std::string> url(std::string_view path, QueryPairs query) const;

  asio::awaitable<util::Result<int64_t>> nextNonce(const util::Context& ctx, int64_t accountIndex,
                                                   uint8_t apiKeyIndex);
  // Looks the account's keys up and caches them.
  asio::awaitable<util::Result<ApiKeysResp>> apiKeys(const util::Context& ctx,
                                                     int64_t accountIndex);
  // The cached public key record of (account, key index), if any.
  std::optional<ApiKey> cachedKey(int64_t accountIndex, uint8_t apiKeyIndex) const;
  void clearCachedKeys(int64_t accountIndex);

 private:
  // The answer's body on status 200; the body as the error text otherwise.
  asio::awaitable<util::Result<std::string>> get(const util::Context& ctx, std::string url);

  std::string base_;
  net::HttpClient& http_;
  mutable std::mutex mu_;
  std::map<int64_t, std::map<int64_t, ApiKey>> keys_;
};

// A signed transaction as it is submitted, with the hex of the signed hash beside it.
struct SignedOrderTx {
  uint8_t txType = 0;
  std::string txInfo;
  std::string txHash;
};

// The per-account signer. Safe to use from several tasks at once: reservations of one account are
// serialised by an async lock held across the nonce lookup, so no nonce is handed out twice.
class Signer {
 public:
  Signer(const config::Config& cfg, const config::AccountConfig& account, signing::PrivateKey key,
         std::unique_ptr<LookupClient> lookup);
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  int64_t accountIndex() const { return accountIndex_; }
  uint8_t apiKeyIndex() const { return apiKeyIndex_; }
  uint32_t chainId() const { return chainId_; }
  // 80 lowercase hex digits.
  std::string publicKeyHex() const { return key_.publicKeyHex(); }
  // Null without a REST base URL.
  LookupClient* lookup() const { return lookup_.get(); }

  // The nonce for the next transaction. The first call (and the first after an invalidation)
  // asks the exchange: "fetch nonce: %w". ctx bounds the wait for the lock and the lookup.
  asio::awaitable<util::Result<int64_t>> reserveNonce(const util::Context& ctx);
  // Forgets the cached nonce; the next reservation asks the exchange again. Never waits. An
  // invalidation that arrives while a lookup is under way counts as coming after it.
  void invalidateNonce();

  asio::awaitable<util::Result<SignedOrderTx>> signCreateOrder(
      const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
      uint32_t price, bool isAsk, bool reduceOnly, bool postOnly);
  asio::awaitable<util::Result<SignedOrderTx>> signMarketOrder(const util::Context& ctx,
                                                               int16_t marketIndex,
                                                               int64_t clientOrderIndex,
                                                               int64_t baseAmount, uint32_t price,
                                                               bool isAsk, bool reduceOnly);
  asio::awaitable<util::Result<SignedOrderTx>> signModifyOrder(const util::Context& ctx,
                                                               int16_t marketIndex,
                                                               int64_t orderIndex,
                                                               int64_t baseAmount, uint32_t price);
  asio::awaitable<util::Result<SignedOrderTx>> signCancelOrder(const util::Context& ctx,
                                                               int16_t marketIndex,
                                                               int64_t orderIndex);

  // "deadline:account:key:signature", deadline 600 s from now; a fresh token every call.
  util::Result<std::string> authToken() const;

  // Compares the exchange's public key for this account and key index with ours; on a mismatch
  // clears the cached keys and looks up once more.
  asio::awaitable<util::Status> checkApiKey(const util::Context& ctx);

  // What the signer counts; read from any thread.
  struct Stats {
    util::metrics::Histogram signing{util::metrics::kSigningBounds};
    util::metrics::Counter nonceLookups;
    util::metrics::Counter nonceLookupFailures;
  };
  const Stats& stats() const { return stats_; }

 private:
  template <class Body>
  asio::awaitable<util::Result<SignedOrderTx>> sign(const util::Context& ctx, Body body,
                                                    std::string_view what);

  int64_t accountIndex_;
  uint8_t apiKeyIndex_;
  uint32_t chainId_;
  signing::PrivateKey key_;
  std::unique_ptr<LookupClient> lookup_;

  // The async nonce lock: a token in the channel means held.
  util::Channel<bool> nonceMu_{1};
  std::mutex nextMu_;  // guards the two below; never held across a suspension
  int64_t nextNonce_ = -1;
  uint64_t invalidations_ = 0;
  Stats stats_;
};

// The account's signing key, after the checks every account must pass (a key, a positive index).
util::Result<signing::PrivateKey> accountKey(const config::AccountConfig& account);

// Checks the account and creates its signer. Without a REST base URL the signer has no lookup
// client (and cannot reserve nonces). `http` defaults to the process-wide client; it must outlive
// the signer.
util::Result<std::shared_ptr<Signer>> createSigner(const config::Config& cfg,
                                                   const config::AccountConfig& account,
                                                   net::HttpClient* http = nullptr);

}  // namespace exchange
