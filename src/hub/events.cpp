#include "hub/events.h"

#include <cmath>

#include "util/format.h"

namespace hub {

std::string metaText(std::string_view s) {
  std::string out;
  util::json::appendString(out, s);
  return out;
}

std::string metaNumber(double v) {
  std::string out;
  util::json::appendDouble(out, v);
  return out;
}

bool metaGetText(const Meta& m, std::string_view key, std::string& out) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return false;
  auto e = util::json::parse(it->second);
  return e && util::json::read(*e, out);
}

bool metaGetNumber(const Meta& m, std::string_view key, double& out) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return false;
  auto e = util::json::parse(it->second);
  return e && e->is_number() && util::json::read(*e, out);
}

util::Result<std::string> encodeOrderPayload(const OrderPayload& p) {
  for (double v : {p.OrigQty, p.Qty, p.FilledQty, p.LeavesQty, p.Price, p.Fee}) {
    if (!std::isfinite(v)) return util::fail("json: unsupported value: " + util::formatG(v));
  }
  util::json::Writer w;
  w.beginObject()
      .field("order_id", p.OrderID)
      .fieldOmitEmpty("account_id", p.AccountID)
      .field("symbol", p.Symbol)
      .field("side", p.Side)
      .fieldOmitEmpty("orig_qty", p.OrigQty)
      .field("qty", p.Qty)
      .fieldOmitEmpty("filled_qty", p.FilledQty)
      .fieldOmitEmpty("leaves_qty", p.LeavesQty)
      .fieldOmitEmpty("price", p.Price)
      .fieldOmitEmpty("reduce_only", p.ReduceOnly)
      .fieldOmitEmpty("post_only", p.PostOnly)
      .fieldOmitEmpty("fee", p.Fee)
      .fieldOmitEmpty("fee_asset", p.FeeAsset)
      .field("status", p.Status);
  if (!p.Meta_.empty()) {
    w.key("meta").beginObject();
    for (const auto& [k, v] : p.Meta_) w.fieldRaw(k, v);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

util::Result<OrderPayload> decodeOrderPayload(std::string_view json) {
  auto root = util::json::parse(json);
  if (!root) return util::fail(root.error());
  simdjson::dom::object obj;
  if (root->get_object().get(obj)) return util::fail("order payload: not a JSON object");
  OrderPayload p;
  for (auto [k, v] : obj) {
    if (v.is_null()) continue;  // null leaves a field at its zero value
    bool ok = true;
    if (k == "order_id")
      ok = util::json::read(v, p.OrderID);
    else if (k == "account_id")
      ok = util::json::read(v, p.AccountID);
    else if (k == "symbol")
      ok = util::json::read(v, p.Symbol);
    else if (k == "side")
      ok = util::json::read(v, p.Side);
    else if (k == "orig_qty")
      ok = util::json::read(v, p.OrigQty);
    else if (k == "qty")
      ok = util::json::read(v, p.Qty);
    else if (k == "filled_qty")
      ok = util::json::read(v, p.FilledQty);
    else if (k == "leaves_qty")
      ok = util::json::read(v, p.LeavesQty);
    else if (k == "price")
      ok = util::json::read(v, p.Price);
    else if (k == "reduce_only")
      ok = util::json::read(v, p.ReduceOnly);
    else if (k == "post_only")
      ok = util::json::read(v, p.PostOnly);
    else if (k == "fee")
      ok = util::json::read(v, p.Fee);
    else if (k == "fee_asset")
      ok = util::json::read(v, p.FeeAsset);
    else if (k == "status")
      ok = util::json::read(v, p.Status);
    else if (k == "meta") {
      simdjson::dom::object m;
      if (v.get_object().get(m)) return util::fail("order payload: key meta has the wrong type");
      for (auto [mk, mv] : m) {
        double d;
        // Every number in meta is a float to the hub's peers: 7 and 7.0 are the same value.
        p.Meta_[std::string(mk)] =
            mv.is_number() && util::json::read(mv, d) ? metaNumber(d) : util::json::rawText(mv);
      }
    }
    if (!ok)
      return util::fail(
          fmt::format("order payload: key {} has the wrong type", std::string_view(k)));
  }
  return p;
}

namespace {

Envelope orderEnvelope(std::string_view source, std::string_view baseTopic, std::string_view suffix,
                       const OrderPayload& p) {
  auto payload = encodeOrderPayload(p);
  Envelope e = newEnvelope(std::string(source), "order", fmt::format("{}.{}", baseTopic, suffix),
                           payload ? std::move(*payload) : std::string());
  e.Durable = true;
  return e;
}

Envelope buildWithMeta(std::string_view source, std::string_view baseTopic,
                       const OrderPayload& orig, std::string_view status, const Meta& meta) {
  OrderPayload p = orig;
  p.Status = status;
  p.OrigQty = orig.Qty;
  p.Meta_ = meta;
  return orderEnvelope(source, baseTopic, status, p);
}

}  // namespace

Envelope buildUpdate(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                     std::string_view status, double qty, double avgPx,
                     const std::optional<Meta>& meta) {
  OrderPayload p = orig;
  p.Status = status;
  p.Qty = qty;
  p.OrigQty = orig.Qty;
  if (avgPx > 0) p.Price = avgPx;
  if (meta) p.Meta_ = *meta;
  const double q = orig.Qty;
  if (status == kStatusOpen) {
    p.FilledQty = 0;
    p.LeavesQty = 0;
  } else if (status == kStatusFilled) {
    p.FilledQty = q;
    p.LeavesQty = 0;
  } else if (status == kStatusPartial) {
    p.FilledQty = qty;
    p.LeavesQty = q - qty;
  } else if (status == kStatusCancelled) {
    p.FilledQty = q - qty;
    p.LeavesQty = qty;
  }
  // Only the four update statuses have their own suffix here; anything else is published as
  // an "open" update.
  std::string_view suffix = kStatusOpen;
  if (status == kStatusFilled || status == kStatusPartial) suffix = kStatusFilled;
  if (status == kStatusCancelled) suffix = kStatusCancelled;
  return orderEnvelope(source, baseTopic, suffix, p);
}

Envelope buildRelaying(std::string_view source, std::string_view baseTopic,
                       const OrderPayload& orig, const Meta& meta) {
  return buildWithMeta(source, baseTopic, orig, kStatusRelaying, meta);
}

Envelope buildException(std::string_view source, std::string_view baseTopic,
                        const OrderPayload& orig, const Meta& meta) {
  return buildWithMeta(source, baseTopic, orig, kStatusException, meta);
}

boost::asio::awaitable<void> sendOrderEnv(const util::Context& ctx, EnvelopeQueue& ch,
                                          Envelope env) {
  // A stop while waiting drops the envelope: the process is ending anyway.
  (void)co_await ch.put(ctx, std::move(env));
}

}  // namespace hub
