/*
 * Turns order payloads and their meta maps to and from JSON, and builds the durable "order"
 * envelopes the link publishes. Meta values are held as raw JSON text (strings quoted, numbers
 * re-encoded), so the getters parse them back and MetaValues writes them unchanged. buildUpdate
 * derives the filled and leaves quantities from the status, while buildRelaying and buildException
 * only swap in a status and meta. describePayloadError rewrites a decoder message so that it names
 * the bad key and the type that key wants.
 */
#include "hub/events.h"

#include <cmath>
#include <map>

#include "util/format.h"

namespace hub {

// Gives the quoted JSON form, so MetaValues::write can emit the value raw and metaGetText can
// parse it back.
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

// False when the key is absent, its text does not parse, or it is not a string.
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
  // is_number is checked first, so a number stored as a quoted string such as "5" is refused.
  return e && e->is_number() && util::json::read(*e, out);
}

// A non-object returns false and leaves out untouched; only an object clears and refills it.
bool MetaValues::read(util::json::Element e, Meta& out) {
  simdjson::dom::object m;
  if (e.get_object().get(m)) return false;
  out.clear();
  for (auto [k, v] : m) {
    double d;
    // Numbers are re-encoded through metaNumber; anything else keeps its JSON text as read.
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
  // JSON has no form for NaN or infinity, so such values fail here before encoding.
  for (double v : {p.origQty, p.qty, p.filledQty, p.leavesQty, p.price, p.fee}) {
    if (!std::isfinite(v)) return util::fail("json: unsupported value: " + util::formatG(v));
  }
  return util::json::encode(p);
}

util::Result<OrderPayload> decodeOrderPayload(std::string_view json) {
  return util::json::decode<OrderPayload>(json);
}

std::string describePayloadError(const util::Error& decodeError) {
  // The decoder names the key ("order payload: key price has the wrong type"); the type each
  // key wants is the record's.
  static const std::map<std::string, std::string_view, std::less<>> kWants{
      {"order_id", "a string"},       {"account_id", "a string"},
      {"symbol", "a string"},         {"side", "a string"},
      {"orig_qty", "a number"},       {"qty", "a number"},
      {"filled_qty", "a number"},     {"leaves_qty", "a number"},
      {"price", "a number"},          {"reduce_only", "true or false"},
      {"post_only", "true or false"}, {"fee", "a number"},
      {"fee_asset", "a string"},      {"status", "a string"},
      {"meta", "an object"}};
  // For example, "order payload: key price has the wrong type" gives key "price" and problem "has
  // the wrong type", producing "payload key price has the wrong type: want a number".
  std::string_view text = decodeError.message();
  constexpr std::string_view kKey = "key ";
  if (auto at = text.find(kKey); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kKey.size());
    std::string_view key = rest.substr(0, rest.find(' '));
    std::string_view problem = rest.substr(key.size());
    if (!problem.empty()) problem.remove_prefix(1);
    // A dotted key such as "meta.x" is looked up by its first part, so it wants "an object".
    auto want = kWants.find(key.substr(0, key.find('.')));
    if (want != kWants.end()) {
      return fmt::format("payload key {} {}: want {}", key, problem, want->second);
    }
    return fmt::format("payload key {} {}", key, problem);
  }
  if (text.ends_with("not a JSON object")) return "payload is not a JSON object";
  return fmt::format("payload does not decode: {}", text);
}

std::string peekText(std::string_view json, std::string_view key) {
  auto root = util::json::parse(json);
  simdjson::dom::object obj;
  std::string_view value;
  // Empty when the text does not parse, is not an object, or the key is missing or not a string.
  if (!root || root->get_object().get(obj) || obj.at_key(key).get_string().get(value)) return {};
  return std::string(value);
}

namespace {

Envelope orderEnvelope(std::string_view source, std::string_view baseTopic, std::string_view suffix,
                       const OrderPayload& p) {
  auto payload = encodeOrderPayload(p);
  // When the payload fails to encode, the envelope goes out with an empty payload.
  Envelope e = newEnvelope(std::string(source), "order", fmt::format("{}.{}", baseTopic, suffix),
                           payload ? std::move(*payload) : std::string());
  // Durable order envelopes are the ones Link::noteWritten keeps for the check after a
  // reconnection.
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
  // Quantities come from the original qty. For example, with orig.qty 10 and qty 4, a partial
  // update gives filled 4 and leaves 6, and a cancel gives filled 6 and leaves 4. Any other status
  // keeps the original's values.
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
  // A partial fill is published under the filled suffix, and its status field tells the two apart.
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
