/*
 * Builds the REST side of the exchange client: query strings are escaped, sorted and parsed here;
 * LookupClient turns a base URL plus path and pairs into GET requests for the next nonce and an
 * account's API keys, caching the listed keys per account under a mutex. Signer reserves nonces
 * from a local counter, asking LookupClient only when the counter is unset, then signs order
 * transactions with that nonce and a validity deadline. A signing failure resets the counter so
 * the next reservation asks again. checkApiKey compares the signer's public key with the listed
 * one, refreshing the cache once on a mismatch.
 */
#include "exchange/lighter_client.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http.h"
#include "util/format.h"
#include "util/json_record.h"

namespace exchange {

namespace {

using util::Error;

// 28 days in milliseconds, 28*24*3600*1000 = 2,419,200,000; starting from int64_t keeps the
// product from overflowing a 32-bit int, whose limit is about 2.147e9.
constexpr int64_t kOrderExpiryMs = int64_t{28} * 24 * 3600 * 1000;
// Added to the current time in sign to give each transaction a deadline 599,000 ms ahead.
constexpr int64_t kTxValidityMs = 599 * 1000;
constexpr int64_t kAuthTokenLifetimeS = 600;

int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowUnixS() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes both cases; -1 tells queryUnescape the escape is broken.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a blank; false on a broken escape.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs two bytes after '%': "%4" (size 2, i 0) fails since 2 >= 2, while "%41"
      // passes.
      if (i + 2 >= s.size()) return false;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4<<4 | 1 = 65, the byte 'A'.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

// An empty or all-blank input gives an empty view; otherwise the length runs from the first to the
// last non-blank byte inclusive.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Letters, digits and "-_.~" stay as they are, a blank becomes '+', and every other byte becomes
// %XX in upper-case hex, so a literal '+' goes out as %2B and queryUnescape reads it back
// unchanged.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Room for a quarter more bytes, to cover a few escapes without regrowing.
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encodeQuery(QueryPairs pairs) {
  // Sorting by key makes the string independent of the caller's order; the stable sort keeps
  // repeated keys in the order given. The sort works on the by-value parameter.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

// Splits on '&' and then the first '='; a part without '=' gets an empty value. Empty parts, keys
// holding ';' and pairs with a broken escape are dropped silently, so "a=1&&b&c;d=2&e=%zz" yields
// ("a","1") and ("b","").
QueryPairs parseQuery(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (k.find(';') != std::string_view::npos) continue;
    std::string key, value;
    if (!queryUnescape(k, key) || !queryUnescape(v, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string formatApiKey(const ApiKey& k) {
  // The doubled braces print as literal braces around the fields.
  return fmt::format("{{AccountIndex:{} ApiKeyIndex:{} Nonce:{} PublicKey:{} TransactionTime:{}}}",
                     k.accountIndex, k.apiKeyIndex, k.nonce, k.publicKey, k.transactionTime);
}

// ---- LookupClient ----------------------------------------------------------------------------

LookupClient::LookupClient(std::string baseURL, net::HttpClient& http)
    : base_(std::move(baseURL)), http_(http) {}

util::Result<std::string> LookupClient::url(std::string_view path, QueryPairs query) const {
  // The base is parsed again on every call; an unparseable base becomes the error, quoted.
  auto parsed = boost::urls::parse_uri(base_);
  if (!parsed) {
    return util::failf("parse {}: {}", util::quote(base_), parsed.error().message());
  }
  boost::urls::url u = *parsed;
  // Set as already encoded, so the path must come percent-encoded; the fragment is dropped so it
  // cannot trail the new query.
  u.set_encoded_path(path);
  u.set_encoded_query(encodeQuery(std::move(query)));
  u.remove_fragment();
  return std::string(u.buffer());
}

asio::awaitable<util::Result<std::string>> LookupClient::get(const util::Context& ctx,
                                                             std::string url) {
  auto limited = ctx.withTimeout(kLookupTimeout);
  net::Headers none;
  auto resp = co_await http_.request(limited, "GET", std::move(url), std::move(none));
  if (!resp) co_return util::fail(std::move(resp.error()));
  // A non-200 status returns the response body, clipped, as the error text.
  if (resp->status != 200) co_return util::fail(util::clipRemote(resp->body));
  co_return std::move(resp->body);
}

asio::awaitable<util::Result<int64_t>> LookupClient::nextNonce(const util::Context& ctx,
                                                               int64_t accountIndex,
                                                               uint8_t apiKeyIndex) {
  auto u = url("/api/v1/nextNonce", {{"account_index", std::to_string(accountIndex)},
                                     {"api_key_index", std::to_string(apiKeyIndex)}});
  if (!u) co_return util::fail(std::move(u.error()));
  auto body = co_await get(ctx, std::move(*u));
  if (!body) co_return util::fail(std::move(body.error()));
  auto r = util::json::decode<NextNonceResp>(*body);
  if (!r) co_return util::fail(std::move(r.error()));
  // The body carries its own code, separate from the HTTP status; anything other than 200 reports
  // the body's message.
  if (r->code != 200) co_return util::fail(std::move(r->message));
  co_return r->nonce;
}

asio::awaitable<util::Result<ApiKeysResp>> LookupClient::apiKeys(const util::Context& ctx,
                                                                 int64_t accountIndex) {
  auto u = url("/api/v1/apikeys", {{"account_index", std::to_string(accountIndex)}});
  if (!u) co_return util::fail(std::move(u.error()));
  auto body = co_await get(ctx, std::move(*u));
  if (!body) co_return util::fail(std::move(body.error()));
  auto r = util::json::decode<ApiKeysResp>(*body);
  if (!r) co_return util::fail(std::move(r.error()));
  if (r->code != 200) co_return util::fail(std::move(r->message));
  // The account's whole map is replaced, so keys missing from the new listing leave the cache;
  // emplace keeps the first of any repeated index.
  std::map<int64_t, ApiKey> keys;
  for (const auto& k : r->apiKeys) keys.emplace(k.apiKeyIndex, k);
  {
    std::lock_guard lk(mu_);
    keys_[accountIndex] = std::move(keys);
  }
  co_return std::move(*r);
}

std::optional<ApiKey> LookupClient::cachedKey(int64_t accountIndex, uint8_t apiKeyIndex) const {
  std::lock_guard lk(mu_);
  auto acc = keys_.find(accountIndex);
  if (acc == keys_.end()) return std::nullopt;
  auto k = acc->second.find(apiKeyIndex);
  if (k == acc->second.end()) return std::nullopt;
  return k->second;
}

void LookupClient::clearCachedKeys(int64_t accountIndex) {
  std::lock_guard lk(mu_);
  keys_.erase(accountIndex);
}

// ---- Signer ---------------------------------------------------------------------------

Signer::Signer(const config::Config& cfg, const config::AccountConfig& account,
               signing::PrivateKey key, std::unique_ptr<LookupClient> lookup)
    : accountIndex_(account.accountIndex),
      apiKeyIndex_(account.apiKeyIndex),
      chainId_(config::chainID(cfg)),
      key_(std::move(key)),
      lookup_(std::move(lookup)) {}

namespace {

// The lookups' own pooled client, so that a connect that hangs fails after its own limit.
net::HttpClient& lookupHttp() {
  // A function-local static runs its initializer once even under concurrent first calls; the
  // client is never deleted, so references to it stay good until exit.
  static net::HttpClient* client = [] {
    net::HttpClientOptions opts;
    opts.connectTimeout = kLookupConnectTimeout;
    return new net::HttpClient(std::move(opts));
  }();
  return *client;
}

}  // namespace

util::Result<signing::PrivateKey> accountKey(const config::AccountConfig& account) {
  // Checked in this order: missing hex first, then an index below 1, then the key text itself.
  if (account.privateKeyHex.empty()) {
    return util::failf("account {}: private_key_hex not set", account.accountIndex);
  }
  if (account.accountIndex < 1) {
    return util::failf("account_index must be > 0, got {}", account.accountIndex);
  }
  auto key = signing::PrivateKey::parse(account.privateKeyHex);
  if (!key) {
    return util::fail(Error::wrap(fmt::format("account {}: create client", account.accountIndex),
                                  std::move(key.error())));
  }
  return key;
}

util::Result<std::shared_ptr<Signer>> createSigner(const config::Config& cfg,
                                                   const config::AccountConfig& account,
                                                   net::HttpClient* http) {
  auto key = accountKey(account);
  if (!key) return util::fail(std::move(key.error()));
  std::unique_ptr<LookupClient> lookup;
  // Without a REST URL no lookup client exists, and reserveNonce and checkApiKey fail when they
  // need one.
  if (!cfg.lighterRestURL.empty()) {
    lookup = std::make_unique<LookupClient>(cfg.lighterRestURL, http ? *http : lookupHttp());
  }
  return std::make_shared<Signer>(cfg, account, std::move(*key), std::move(lookup));
}

asio::awaitable<util::Result<int64_t>> Signer::reserveNonce(const util::Context& ctx) {
  {
    std::lock_guard lk(nextMu_);
    // Fast path: a counter at 0 or above hands out its value and moves on, without any lookup.
    if (nextNonce_ >= 0) co_return nextNonce_++;
  }
  if (!lookup_) {
    co_return util::fail(
        Error::wrap("fetch nonce", Error("no lookup client: lighter_rest_url is not configured")));
  }
  // Held across the lookup, so that concurrent reservations wait for its answer instead of
  // asking again and handing out the same nonce twice.
  if (auto held = co_await nonceMu_.put(ctx, true); !held) {
    co_return util::fail(std::move(held.error()));
  }
  // Gives the token back on every exit after the put, including the early return below and failed
  // lookups.
  struct Release {
    util::Channel<bool>& lock;
    ~Release() { (void)lock.try_take(); }
  } release{nonceMu_};
  uint64_t seen;
  {
    std::lock_guard lk(nextMu_);
    // Checked again after taking the token, since the previous holder may have set the counter
    // meanwhile.
    if (nextNonce_ >= 0) co_return nextNonce_++;
    seen = invalidations_;
  }
  stats_.nonceLookups.add();
  auto n = co_await lookup_->nextNonce(ctx, accountIndex_, apiKeyIndex_);
  if (!n) {
    stats_.nonceLookupFailures.add();
    co_return util::fail(Error::wrap("fetch nonce", std::move(n.error())));
  }
  {
    std::lock_guard lk(nextMu_);
    // An invalidation during the lookup came after this reservation: leave the count unset.
    if (invalidations_ == seen) nextNonce_ = *n + 1;
  }
  co_return *n;
}

// Setting -1 sends the next reservation to the server; bumping the count tells any lookup in
// flight not to install its answer.
void Signer::invalidateNonce() {
  std::lock_guard lk(nextMu_);
  nextNonce_ = -1;
  ++invalidations_;
}

template <class Body>
asio::awaitable<util::Result<SignedOrderTx>> Signer::sign(const util::Context& ctx, Body body,
                                                          std::string_view what) {
  auto nonce = co_await reserveNonce(ctx);
  if (!nonce) co_return util::fail(Error::wrap("reserve nonce", std::move(nonce.error())));
  // The header carries the reserved nonce and a deadline 599,000 ms from now.
  signing::TxHeader h{chainId_, accountIndex_, apiKeyIndex_, *nonce, nowUnixMs() + kTxValidityMs};
  const auto started = std::chrono::steady_clock::now();
  auto tx = signing::signTx(key_, h, body);
  stats_.signing.observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (!tx) {
    // The counter has already moved past the unused nonce, so it is reset and the next reservation
    // asks the server.
    invalidateNonce();
    co_return util::fail(Error::wrap(fmt::format("sign {}", what), std::move(tx.error())));
  }
  co_return SignedOrderTx{tx->txType, std::move(tx->txInfo), tx->txHashHex()};
}

asio::awaitable<util::Result<SignedOrderTx>> Signer::signCreateOrder(
    const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
    uint32_t price, bool isAsk, bool reduceOnly, bool postOnly) {
  signing::CreateOrder o;
  o.orderExpiry = nowUnixMs() + kOrderExpiryMs;
  o.marketIndex = marketIndex;
  o.clientOrderIndex = clientOrderIndex;
  o.baseAmount = baseAmount;
  o.price = price;
  o.isAsk = isAsk ? 1 : 0;
  o.type = signing::kOrderTypeLimit;
  // Post-only orders get time-in-force 2, others 1; the order expires kOrderExpiryMs from now.
  o.timeInForce = postOnly ? 2 : 1;
  o.reduceOnly = reduceOnly ? 1 : 0;
  o.triggerPrice = 0;
  co_return co_await sign(ctx, o, "create order");
}

asio::awaitable<util::Result<SignedOrderTx>> Signer::signMarketOrder(
    const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
    uint32_t price, bool isAsk, bool reduceOnly) {
  signing::CreateOrder o;
  o.marketIndex = marketIndex;
  o.clientOrderIndex = clientOrderIndex;
  o.baseAmount = baseAmount;
  o.price = price;
  o.isAsk = isAsk ? 1 : 0;
  o.type = signing::kOrderTypeMarket;
  // Unlike a limit order, time-in-force and expiry are both 0 here.
  o.timeInForce = 0;
  o.reduceOnly = reduceOnly ? 1 : 0;
  o.triggerPrice = 0;
  o.orderExpiry = 0;
  co_return co_await sign(ctx, o, "market order");
}

asio::awaitable<util::Result<SignedOrderTx>> Signer::signModifyOrder(const util::Context& ctx,
                                                                     int16_t marketIndex,
                                                                     int64_t orderIndex,
                                                                     int64_t baseAmount,
                                                                     uint32_t price) {
  signing::ModifyOrder o;
  o.marketIndex = marketIndex;
  o.index = orderIndex;
  o.baseAmount = baseAmount;
  o.price = price;
  o.triggerPrice = 0;
  co_return co_await sign(ctx, o, "modify order");
}

asio::awaitable<util::Result<SignedOrderTx>> Signer::signCancelOrder(const util::Context& ctx,
                                                                     int16_t marketIndex,
                                                                     int64_t orderIndex) {
  signing::CancelOrder o;
  o.marketIndex = marketIndex;
  o.index = orderIndex;
  co_return co_await sign(ctx, o, "cancel order");
}

util::Result<std::string> Signer::authToken() const {
  // The token expires kAuthTokenLifetimeS, 600 s, after now.
  auto t = signing::authToken(key_, nowUnixS() + kAuthTokenLifetimeS, accountIndex_, apiKeyIndex_);
  // Callers name the step ("auth token: ..."), so the cause goes out bare.
  if (!t) return util::fail(std::move(t.error()));
  return std::move(*t);
}

asio::awaitable<util::Status> Signer::checkApiKey(const util::Context& ctx) {
  if (!lookup_) {
    co_return util::fail("api key check: no lookup client: lighter_rest_url is not configured");
  }
  const std::string own = key_.publicKeyHex();
  ApiKey theirs;
  // At most two rounds: the first may answer from the cache; a mismatch clears it so the second
  // lists the keys afresh. A stale cached key that mismatches, followed by a fresh listing that
  // matches, succeeds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<ApiKey> k = lookup_->cachedKey(accountIndex_, apiKeyIndex_);
    if (!k) {
      auto listed = co_await lookup_->apiKeys(ctx, accountIndex_);
      if (!listed) {
        co_return util::failf("failed to get Api Keys. err: {}", listed.error().message());
      }
      k = lookup_->cachedKey(accountIndex_, apiKeyIndex_);
      // The listing succeeded but held no key at this index.
      if (!k) {
        co_return util::failf("failed to get Api Keys. err: no api key returned for index {}",
                              apiKeyIndex_);
      }
    }
    if (k->publicKey == own) co_return util::Status{};
    theirs = std::move(*k);
    // Emptying the account's cache forces the next round to list the keys again instead of reusing
    // the mismatched entry.
    lookup_->clearCachedKeys(accountIndex_);
  }
  // Reached only after both rounds mismatched; the message shows the key from the last listing.
  co_return util::failf("private key does not match the one on Lighter. ownPubKey: {} response: {}",
                        own, formatApiKey(theirs));
}

}  // namespace exchange
