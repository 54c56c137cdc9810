// Every answer body the service reads over HTTP, through the decoders that read it: the
// exchange's sendTx answer, order lists, account, account limits (the fee tier), next nonce and
// API keys; the hub's envelope streams (replays, order histories), routes and open order ids.
// The first byte picks the
// answer, the rest is the body. Query texts (the exchange's own query and form encoding) are read
// here too.

#include <string>

#include "exchange/book.h"
#include "exchange/lighter_client.h"
#include "exchange/lighter_exchange.h"
#include "fuzz_support.h"
#include "hub/query.h"
#include "util/json_record.h"

namespace {

template <class T>
util::Result<T> decode(std::string_view body) {
  return util::json::decode<T>(body);
}

void account(std::string_view body) {
  auto r = decode<exchange::RestAccountResp>(body);
  if (!r || r->accounts.empty()) return;
  for (const auto& p : r->accounts.front().positions) {
    auto size = exchange::parseFloat(p.position);
    if (size) (void)(static_cast<double>(p.sign) * *size);
  }
}

void query(std::string_view body) {
  exchange::QueryPairs pairs = exchange::parseQuery(body);
  std::string text = exchange::encodeQuery(pairs);
  // What the encoder writes, the parser reads back as it was (keys sorted).
  exchange::QueryPairs again = exchange::parseQuery(text);
  fuzz::check(exchange::encodeQuery(again) == text, "a query text changes on a second round trip");
  (void)exchange::restURLWithQuery("https://example.invalid/base/", "/api/v1/account", pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::text(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0:
      (void)decode<exchange::SendTxResp>(body);
      break;
    case 1:
      (void)decode<exchange::RestOrdersResp>(body);
      break;
    case 2:
      account(body);
      break;
    case 3:
      if (auto r = decode<exchange::RestAccountLimitsResp>(body)) {
        (void)exchange::tierFeeRate(r->userTier);
      }
      break;
    case 4:
      (void)decode<exchange::NextNonceResp>(body);
      break;
    case 5:
      if (auto r = decode<exchange::ApiKeysResp>(body)) {
        for (const auto& k : r->apiKeys) (void)exchange::formatApiKey(k);
      }
      break;
    case 6: {
      hub::EnvelopeStream s = hub::readEnvelopeStream(body);
      for (const auto& e : s.envelopes) (void)hub::encodeEnvelope(e);
      break;
    }
    case 7:
      query(body);
      break;
    case 8:
      (void)hub::velmoraHTTPBase(body);
      (void)exchange::restURLWithQuery(body, exchange::kAccountPath, {{"by", "index"}});
      break;
    case 9:
      if (auto routes = hub::decodeRoutes(body)) {
        for (const auto& r : *routes) {
          fuzz::check(util::json::parse(r).has_value(), "a route record is not JSON");
        }
      }
      break;
    case 10:
      (void)hub::decodeOpenOrderIDs(body);
      (void)exchange::parseFloatOrZero(body);
      (void)exchange::trimSpace(body);
      break;
  }
  return 0;
}
