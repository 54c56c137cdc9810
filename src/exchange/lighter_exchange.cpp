/*
 * Implements the per-account REST client in two halves. Submissions sign through the Signer, which
 * reserves the nonce, then POST a form to sendTx. The answer is sorted into a plain refusal or an
 * outcome marked unknown, and postTx forgets the nonce on any failure. Reads build GET URLs
 * through restURLWithQuery, add an Authorization header when a token is given, and decode the JSON
 * body. The only state written here is the stats_ counters, plus the signer's nonce through
 * invalidateNonce.
 */
#include "exchange/lighter_exchange.h"

#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http.h"
#include "util/format.h"

namespace exchange {

namespace {

using util::Error;
using util::ErrorCode;

// Sent as "limit" on every order-list request, so queryOrderByCloid only searches this many orders
// of each list.
constexpr std::string_view kOrdersLimit = "100";

std::string joinURL(std::string_view restURL, std::string_view path) {
  while (!restURL.empty() && restURL.back() == '/') restURL.remove_suffix(1);
  std::string out(restURL);
  out += path;
  return out;
}

// A decimal as the exchange writes sizes: an optional sign, digits with an optional fraction
// and exponent, or inf/nan words.
util::Result<double> parseFloat(std::string_view s) {
  std::string_view t = s;
  // std::from_chars does not take a leading '+', so one is stripped here. "+-1" is refused
  // explicitly, since the rest would then parse as -1.
  bool plus = !t.empty() && t.front() == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || (plus && t.front() == '-')) return util::fail("invalid syntax");
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Leftover characters or any error other than range give "invalid syntax", and that check comes
  // first. So "1e999x" is a syntax error, while "1e999" is out of range. Empty text is also a
  // syntax error.
  if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return util::fail("invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) return util::fail("value out of range");
  return v;
}

}  // namespace

// "std" and "standard" are a known zero rate and "plus" is 0.00005. Any other word yields
// known=false with rate 0, so callers can tell an unknown tier from a free one.
TierRate tierFeeRate(std::string_view userTier) {
  if (userTier == "std" || userTier == "standard") return {0, true};
  if (userTier == "plus") return {0.00005, true};
  return {0, false};
}

util::Result<std::string> restURLWithQuery(std::string_view restURL, std::string_view path,
                                           const QueryPairs& set) {
  std::string joined = joinURL(restURL, path);
  auto parsed = boost::urls::parse_uri_reference(joined);
  if (!parsed) {
    return util::failf("parse {}: {}", util::quote(joined), parsed.error().message());
  }
  boost::urls::url u = *parsed;
  // Pairs already in the joined text's query are kept, minus any that parseQuery cannot decode.
  QueryPairs q = u.has_query() ? parseQuery(u.encoded_query()) : QueryPairs{};
  // Each key of `set` removes every same-named pair before `set` is appended. Example: path
  // "/x?limit=5&b=2" with set {limit:100} ends as "?b=2&limit=100", since encodeQuery sorts the
  // keys. Duplicate keys within `set` all survive.
  for (const auto& [k, v] : set) {
    std::erase_if(q, [&key = k](const auto& p) { return p.first == key; });
  }
  q.insert(q.end(), set.begin(), set.end());
  u.set_encoded_query(encodeQuery(std::move(q)));
  return std::string(u.buffer());
}

RestClient::RestClient(std::shared_ptr<Signer> signer, std::string restURL, net::HttpClient* http)
    : signer_(std::move(signer)),
      restURL_(std::move(restURL)),
      http_(http ? *http : net::HttpClient::shared()) {}

// ---- Submissions -----------------------------------------------------------------------------

asio::awaitable<util::Result<SendTxResp>> RestClient::doPostTx(const util::Context& ctx,
                                                               uint8_t txType, std::string txInfo) {
  // A form body that encodeQuery writes with keys sorted, so tx_info comes before tx_type. The
  // type is written as a decimal number.
  std::string body = encodeQuery(
      {{"tx_info", std::move(txInfo)}, {"tx_type", std::to_string(static_cast<unsigned>(txType))}});
  std::string url = joinURL(restURL_, kSendTxPath);
  // This parse failure happens before anything is sent, so it is not marked outcome_unknown.
  // postTx still invalidates the nonce.
  if (auto parsed = boost::urls::parse_uri_reference(url); !parsed) {
    co_return util::fail(Error::wrap(
        "build sendTx request",
        Error(fmt::format("parse {}: {}", util::quote(url), parsed.error().message()))));
  }
  net::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto resp =
      co_await http_.request(ctx, "POST", std::move(url), std::move(headers), std::move(body));
  // Only an answer that reads as a refusal says the transaction did not take effect. A lost
  // connection, a deadline, a server error or an unreadable answer may follow an admission.
  auto unknown = [this](Error e) {
    stats_.outcomeUnknown.add();
    return util::fail(Error::marked(std::move(e), ErrorCode::outcome_unknown));
  };
  if (!resp) co_return unknown(Error::wrap("sendTx", std::move(resp.error())));
  // Any status of 400 or above keeps the status in the error as an http_status code.
  if (resp->status >= 400) {
    Error e(fmt::format("sendTx HTTP {}: {}", resp->status, util::clipRemote(resp->body)),
            ErrorCode::http_status, resp->status);
    if (resp->status >= 500) co_return unknown(std::move(e));
    // A refusal usually names its code in the body; the status stands in when it does not.
    if (auto refused = util::json::decode<SendTxResp>(resp->body); refused && refused->code != 0) {
      stats_.rejectedByCode.add(refused->code);
    } else {
      stats_.rejectedByHttp.add(resp->status);
    }
    co_return util::fail(std::move(e));
  }
  // Below 400, the body must decode as SendTxResp. A JSON code other than 200 is a refusal:
  // counted, not marked unknown, and its message clipped.
  auto r = util::json::decode<SendTxResp>(resp->body);
  if (!r) co_return unknown(Error::wrap("sendTx parse", std::move(r.error())));
  if (r->code != 200) {
    stats_.rejectedByCode.add(r->code);
    co_return util::failf("sendTx rejected (code={}): {}", r->code, util::clipRemote(r->message));
  }
  co_return std::move(*r);
}

asio::awaitable<util::Result<SendTxResp>> RestClient::postTx(const util::Context& ctx,
                                                             uint8_t txType, std::string txInfo) {
  // Any failure invalidates the nonce, refusals and parse errors included, not only unknown
  // outcomes.
  auto r = co_await doPostTx(ctx, txType, std::move(txInfo));
  // The transaction may still have reached the exchange: the next one asks for the nonce the
  // exchange expects instead of counting on.
  if (!r) signer_->invalidateNonce();
  co_return r;
}

// Every submission follows the same path: sign (which reserves a nonce), submit through postTx,
// then return the hash from the answer. A signing failure sends nothing and leaves the nonce
// alone.
asio::awaitable<util::Result<std::string>> RestClient::placeOrder(
    const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
    uint32_t price, bool isAsk, bool reduceOnly, bool postOnly) {
  auto tx = co_await signer_->signCreateOrder(ctx, marketIndex, clientOrderIndex, baseAmount, price,
                                              isAsk, reduceOnly, postOnly);
  if (!tx) co_return util::fail(std::move(tx.error()));
  auto r = co_await postTx(ctx, tx->txType, std::move(tx->txInfo));
  if (!r) co_return util::fail(std::move(r.error()));
  co_return std::move(r->txHash);
}

asio::awaitable<util::Result<std::string>> RestClient::placeMarketOrder(
    const util::Context& ctx, int16_t marketIndex, int64_t clientOrderIndex, int64_t baseAmount,
    uint32_t worstPrice, bool isAsk, bool reduceOnly) {
  auto tx = co_await signer_->signMarketOrder(ctx, marketIndex, clientOrderIndex, baseAmount,
                                              worstPrice, isAsk, reduceOnly);
  if (!tx) co_return util::fail(std::move(tx.error()));
  auto r = co_await postTx(ctx, tx->txType, std::move(tx->txInfo));
  if (!r) co_return util::fail(std::move(r.error()));
  co_return std::move(r->txHash);
}

// The client order index is passed as signModifyOrder's order index, and price and size are
// swapped to match its parameter order.
asio::awaitable<util::Result<std::string>> RestClient::amendOrder(const util::Context& ctx,
                                                                  int16_t marketIndex,
                                                                  int64_t clientOrderIndex,
                                                                  uint32_t newPrice,
                                                                  int64_t newBaseAmount) {
  auto tx = co_await signer_->signModifyOrder(ctx, marketIndex, clientOrderIndex, newBaseAmount,
                                              newPrice);
  if (!tx) co_return util::fail(std::move(tx.error()));
  auto r = co_await postTx(ctx, tx->txType, std::move(tx->txInfo));
  if (!r) co_return util::fail(std::move(r.error()));
  co_return std::move(r->txHash);
}

// The transaction hash of a successful cancel is dropped.
asio::awaitable<util::Status> RestClient::cancelOrder(const util::Context& ctx, int16_t marketIndex,
                                                      int64_t orderIndex) {
  auto tx = co_await signer_->signCancelOrder(ctx, marketIndex, orderIndex);
  if (!tx) co_return util::fail(std::move(tx.error()));
  auto r = co_await postTx(ctx, tx->txType, std::move(tx->txInfo));
  if (!r) co_return util::fail(std::move(r.error()));
  co_return util::Status{};
}

// ---- Reads -----------------------------------------------------------------------------------

asio::awaitable<util::Result<std::string>> RestClient::getBody(const util::Context& ctx,
                                                               std::string_view path,
                                                               const QueryPairs& q,
                                                               const std::string* authToken) {
  auto url = restURLWithQuery(restURL_, path, q);
  if (!url) co_return util::fail(std::move(url.error()));
  net::Headers headers;
  // The header is added only when a token is passed; the account lookup passes none.
  if (authToken) headers.emplace_back("Authorization", *authToken);
  auto resp = co_await http_.request(ctx, "GET", std::move(*url), std::move(headers));
  if (!resp) co_return util::fail(std::move(resp.error()));
  if (resp->status >= 400) {
    // Unlike doPostTx, this error carries no http_status code, only the status in its text.
    co_return util::failf("HTTP {}: {}", resp->status, util::clipRemote(resp->body));
  }
  co_return std::move(resp->body);
}

asio::awaitable<util::Result<std::vector<RestOrder>>> RestClient::getOrders(
    const util::Context& ctx, std::string path, int64_t accountIndex, int16_t marketIndex,
    std::string authToken) {
  // Sent as given here; restURLWithQuery sorts the keys when writing them.
  QueryPairs q{{"account_index", std::to_string(accountIndex)},
               {"market_id", std::to_string(marketIndex)},
               {"limit", std::string(kOrdersLimit)}};
  // The token is passed by pointer to the by-value parameter, which lives for the whole call.
  auto body = co_await getBody(ctx, path, q, &authToken);
  if (!body) co_return util::fail(std::move(body.error()));
  auto r = util::json::decode<RestOrdersResp>(*body);
  if (!r) co_return util::fail(std::move(r.error()));
  co_return std::move(r->orders);
}

asio::awaitable<util::Result<std::optional<RestOrder>>> RestClient::queryOrderByCloid(
    const util::Context& ctx, int64_t accountIndex, int16_t marketIndex, int64_t clientOrderIndex) {
  // One token serves both list requests. A failure to make it stops the lookup before any request.
  auto token = signer_->authToken();
  if (!token) co_return util::fail(Error::wrap("auth token", std::move(token.error())));
  // The inactive list is asked only when the active list has no match. Errors carry the path of
  // the list that failed.
  for (std::string_view path : {kActiveOrdersPath, kInactiveOrdersPath}) {
    std::string p(path);
    auto orders = co_await getOrders(ctx, std::move(p), accountIndex, marketIndex, *token);
    if (!orders) co_return util::fail(Error::wrap(path, std::move(orders.error())));
    for (auto& o : *orders) {
      // The first order in the list with that client index wins.
      if (o.clientOrderIndex == clientOrderIndex) co_return std::optional<RestOrder>(std::move(o));
    }
  }
  co_return std::optional<RestOrder>();
}

asio::awaitable<util::Result<double>> RestClient::fetchSignedPositionSize(const util::Context& ctx,
                                                                          int64_t accountIndex,
                                                                          int16_t marketIndex) {
  QueryPairs q{{"by", "index"}, {"value", std::to_string(accountIndex)}};
  auto body = co_await getBody(ctx, kAccountPath, q, nullptr);
  if (!body) co_return util::fail(std::move(body.error()));
  auto r = util::json::decode<RestAccountResp>(*body);
  if (!r) co_return util::fail(std::move(r.error()));
  // Only the first account of the answer is searched; an empty list is reported as not found.
  if (r->accounts.empty()) co_return util::failf("account index {} not found", accountIndex);
  for (const auto& p : r->accounts.front().positions) {
    // The first position in the market decides. Example: sign -1 with position "2.5" gives -2.5.
    if (p.marketID != marketIndex) continue;
    auto size = parseFloat(p.position);
    if (!size) {
      co_return util::fail(Error::withCause(
          fmt::format("parse position {}: {}", util::quote(p.position), size.error().message()),
          size.error()));
    }
    co_return static_cast<double>(p.sign) * *size;
  }
  // An account with no position in the market reads as a flat 0, not an error.
  co_return 0.0;
}

asio::awaitable<util::Result<AccountFeeRate>> RestClient::fetchAccountFeeRate(
    const util::Context& ctx, int64_t accountIndex, std::string authToken) {
  QueryPairs q{{"account_index", std::to_string(accountIndex)}};
  auto body = co_await getBody(ctx, kAccountLimitsPath, q, &authToken);
  if (!body) co_return util::fail(std::move(body.error()));
  auto r = util::json::decode<RestAccountLimitsResp>(*body);
  if (!r) co_return util::fail(std::move(r.error()));
  // An unknown tier comes back with rate 0 and known=false, keeping the tier word for the caller.
  TierRate t = tierFeeRate(r->userTier);
  co_return AccountFeeRate{t.rate, std::move(r->userTier), t.known};
}

}  // namespace exchange
