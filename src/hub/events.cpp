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

std::string metaInt(int64_t v) {
  return fmt::to_string(v);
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

bool MetaValues::read(util::json::Element e, Meta& out) {
  simdjson::dom::object m;
  if (e.get_object().get(m)) return false;
  out.clear();
  for (auto [k, v] : m) {
    double d;
    out[std::string(k)] =
        v.is_number() && util::json::read(v, d) ? metaNumber(d) : util::json::rawText(v);
  }
  return true;
}

void MetaValues::write(util::json::Writer& w, const Meta& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.fieldRaw(k, v);
  w.endObject();
}

util::Result<std::string> encodeOrderPayload(const OrderPayload& p) {
  for (double v : {p.origQty, p.qty, p.filledQty, p.leavesQty, p.price, p.fee}) {
    if (!std::isfinite(v)) return util::fail("json: unsupported value: " + util::formatG(v));
  }
  return util::json::encode(p);
}

util::Result<OrderPayload> decodeOrderPayload(std::string_view json) {
  return util::json::decode<OrderPayload>(json);
}

namespace {

Envelope orderEnvelope(std::string_view source, std::string_view baseTopic, std::string_view suffix,
                       const OrderPayload& p) {
  auto payload = encodeOrderPayload(p);
  Envelope e = newEnvelope(std::string(source), "order", fmt::format("{}.{}", baseTopic, suffix),
                           payload ? std::move(*payload) : std::string());
  e.durable = true;
  return e;
}

Envelope buildWithMeta(std::string_view source, std::string_view baseTopic,
                       const OrderPayload& orig, std::string_view status, const Meta& meta) {
  OrderPayload p = orig;
  p.status = status;
  p.origQty = orig.qty;
  p.meta = meta;
  return orderEnvelope(source, baseTopic, status, p);
}

}  // namespace

Envelope buildUpdate(std::string_view source, std::string_view baseTopic, const OrderPayload& orig,
                     std::string_view status, double qty, double avgPx,
                     const std::optional<Meta>& meta) {
  OrderPayload p = orig;
  p.status = status;
  p.qty = qty;
  p.origQty = orig.qty;
  if (avgPx > 0) p.price = avgPx;
  if (meta) p.meta = *meta;
  const double q = orig.qty;
  if (status == kStatusOpen) {
    p.filledQty = 0;
    p.leavesQty = 0;
  } else if (status == kStatusFilled) {
    p.filledQty = q;
    p.leavesQty = 0;
  } else if (status == kStatusPartial) {
    p.filledQty = qty;
    p.leavesQty = q - qty;
  } else if (status == kStatusCancelled) {
    p.filledQty = q - qty;
    p.leavesQty = qty;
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
