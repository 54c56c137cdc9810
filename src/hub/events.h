#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hub/wire.h"
#include "util/channel.h"
#include "util/context.h"

namespace hub {

// Order status words.
inline constexpr std::string_view kStatusNew = "new";
inline constexpr std::string_view kStatusRelaying = "relaying";
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusFilled = "filled";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusException = "exception";

// Free-form order attributes: key to raw JSON value. Numbers are kept in their float form, as
// the hub's peers read them.
using Meta = std::map<std::string, std::string>;

std::string metaText(std::string_view s);
std::string metaNumber(double v);
// An index written as a JSON integer (a client order index does not survive as a float text).
std::string metaInt(int64_t v);
// Reads a meta value back: text, or a number (false when absent or of another type).
bool metaGetText(const Meta& m, std::string_view key, std::string& out);
bool metaGetNumber(const Meta& m, std::string_view key, double& out);

// Reads meta values keeping their JSON text, except that every number is read as a float, as
// the hub's peers read them: 7 and 7.0 are the same value.
struct MetaValues {
  static bool read(util::json::Element e, Meta& out);
  static void write(util::json::Writer& w, const Meta& m);
};

// The order body carried by every order request and order event.
struct OrderPayload {
  std::string orderID;
  std::string accountID;
  std::string symbol;
  std::string side;
  double origQty = 0;
  double qty = 0;
  double filledQty = 0;
  double leavesQty = 0;
  double price = 0;
  bool reduceOnly = false;
  bool postOnly = false;
  double fee = 0;
  std::string feeAsset;
  std::string status;
  Meta meta;  // the `meta` key

  bool isAsk() const { return side == "sell"; }
};
constexpr auto jsonRecord(const OrderPayload*) {
  using namespace util::json;
  using P = OrderPayload;
  return record("order payload", field("order_id", &P::orderID),
                field("account_id", &P::accountID, omitEmpty), field("symbol", &P::symbol),
                field("side", &P::side), field("orig_qty", &P::origQty, omitEmpty),
                field("qty", &P::qty), field("filled_qty", &P::filledQty, omitEmpty),
                field("leaves_qty", &P::leavesQty, omitEmpty), field("price", &P::price, omitEmpty),
                field("reduce_only", &P::reduceOnly, omitEmpty),
                field("post_only", &P::postOnly, omitEmpty), field("fee", &P::fee, omitEmpty),
                field("fee_asset", &P::feeAsset, omitEmpty), field("status", &P::status),
                field<MetaValues>("meta", &P::meta, omitEmpty));
}

// Fails when a quantity is not a finite number (JSON cannot carry it).
util::Result<std::string> encodeOrderPayload(const OrderPayload& p);
util::Result<OrderPayload> decodeOrderPayload(std::string_view json);

// The largest order request payload the service takes: every event of an order echoes it.
inline constexpr size_t kMaxOrderPayloadBytes = 64 * 1024;

// What is wrong with a payload that does not decode, for the requester: the key and the type it
// must have ("payload key price has the wrong type: want a number").
std::string describePayloadError(const util::Error& decodeError);

// The text under `key` at the top level of a JSON object, read without looking at the other
// members (so an order id can be read from a payload that does not decode); empty when absent
// or not text.
std::string peekText(std::string_view json, std::string_view key);

Envelope buildUpdate(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                     std::string_view status, double qty, double avgPx,
                     const std::optional<Meta>& meta = std::nullopt);
Envelope buildRelaying(std::string_view source, std::string_view baseTopic,
                       const OrderPayload& orig, const Meta& meta);
Envelope buildException(std::string_view source, std::string_view baseTopic,
                        const OrderPayload& orig, const Meta& meta);

using EnvelopeQueue = util::Channel<Envelope>;

// An order request or command as the hub link read it: the envelope, and its payload decoded
// once there (the link must decode it to route it; the account's order manager takes it as is).
struct OrderRequest {
  Envelope envelope;
  OrderPayload payload;
};
using OrderRequestQueue = util::Channel<OrderRequest>;

// Waits until the outbound queue takes the envelope or the stop signal fires (then the envelope
// is dropped). Never drops because the queue is full.
boost::asio::awaitable<void> sendOrderEnv(const util::Context& ctx, EnvelopeQueue& ch,
                                          Envelope env);

}  // namespace hub
