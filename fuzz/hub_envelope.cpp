// What the hub sends: an envelope, and an order request's payload, through the decoders and what
// the service does with a request before and after its account takes it (the topic's command,
// the refusal of a request that cannot be queued, the events built from the payload).
//
// Whatever decodes must encode to text that decodes to the same thing, and a refusal stays
// small whatever the request carried.

#include <optional>
#include <string>

#include "fuzz_support.h"
#include "hub/events.h"
#include "hub/wire.h"
#include "orders/orders.h"

namespace {

// The topics an order request can come on, one per command.
constexpr std::string_view kTopics[] = {
    "order.acct-1.BTC-USDC",  "order.acct-1.BTC-USDC.cancel",  "order.acct-1.BTC-USDC.sync",
    "expiry.acct-1.BTC-USDC", "order.acct-1.BTC-USDC.reprice", "order.acct-1.BTC-USDC.resize"};

// A refusal echoes at most a few short texts of the request.
constexpr size_t kMaxRefusalBytes = 16 << 10;

// Raw members come back from a decode in the reader's form (escapes resolved, numbers printed
// again), so the text settles after the first round trip and must not change after that.
void checkRoundTrip(const hub::Envelope& e) {
  auto once = hub::decodeEnvelope(hub::encodeEnvelope(e));
  fuzz::check(once.has_value(), "an encoded envelope does not decode");
  std::string settled = hub::encodeEnvelope(*once);
  auto twice = hub::decodeEnvelope(settled);
  fuzz::check(twice.has_value(), "an encoded envelope does not decode");
  fuzz::check(hub::encodeEnvelope(*twice) == settled, "an envelope changes on a round trip");
}

void checkRefusal(const hub::Envelope& request) {
  auto refusal = orders::refusalFor("lighter", request, "order queue full", "acct-1");
  if (!refusal) return;
  fuzz::check(refusal->payload.size() <= kMaxRefusalBytes, "a refusal echoes too much");
  auto p = hub::decodeOrderPayload(refusal->payload);
  fuzz::check(p.has_value(), "a refusal's payload does not decode");
  fuzz::check(p->status == hub::kStatusException, "a refusal is not an exception");
  checkRoundTrip(*refusal);
}

void handlePayload(std::string_view payload, std::string_view topic) {
  auto c = orders::classifyTopic(topic);
  (void)orders::actionOf(c.command);
  (void)hub::peekText(payload, "order_id");
  auto p = hub::decodeOrderPayload(payload);
  if (!p) {
    (void)hub::describePayloadError(p.error());
    return;
  }
  auto text = hub::encodeOrderPayload(*p);
  if (text) {
    auto again = hub::decodeOrderPayload(*text);
    fuzz::check(again.has_value(), "an encoded order payload does not decode");
    auto twice = hub::encodeOrderPayload(*again);
    fuzz::check(twice && *twice == *text, "an order payload changes on a second round trip");
  }
  double number = 0;
  std::string word;
  for (const char* key : {"new_price", "new_qty", "cloid", "action"}) {
    (void)hub::metaGetNumber(p->meta, key, number);
    (void)hub::metaGetText(p->meta, key, word);
  }
  (void)orders::checkReduceOnly(*p, {{p->symbol, p->qty}});
  for (std::string_view status :
       {hub::kStatusOpen, hub::kStatusPartial, hub::kStatusFilled, hub::kStatusCancelled}) {
    checkRoundTrip(
        hub::buildUpdate("lighter", c.baseTopic, *p, status, p->qty / 2, p->price, p->meta));
  }
  checkRoundTrip(hub::buildRelaying("lighter", c.baseTopic, *p, p->meta));
  checkRoundTrip(hub::buildException("lighter", c.baseTopic, *p, p->meta));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);

  // The input as an envelope.
  if (auto env = hub::decodeEnvelope(in)) {
    checkRoundTrip(*env);
    checkRefusal(*env);
    handlePayload(env->payload, env->topic);
    (void)hub::decodeChangesPayload(env->payload);
  }

  // The input as the payload of a request on each command's topic.
  hub::Envelope request;
  request.topic = kTopics[size % std::size(kTopics)];
  request.payload = std::string(in);
  checkRefusal(request);
  handlePayload(in, request.topic);
  return 0;
}
