#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/json_record.h"

namespace hub {

inline constexpr std::string_view kProtocolVersion = "1.1";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RoutingMeta {
  std::string shardKey;
  std::optional<bool> replayable;
};
constexpr auto jsonRecord(const RoutingMeta*) {
  using namespace util::json;
  return record("routing", field("shard_key", &RoutingMeta::shardKey, omitEmpty),
                field("replayable", &RoutingMeta::replayable, omitEmpty));
}

struct ReplayMeta {
  std::string replayID;
  int64_t originalTS = 0;
};
constexpr auto jsonRecord(const ReplayMeta*) {
  using namespace util::json;
  return record("replay_meta", field("replay_id", &ReplayMeta::replayID),
                field("original_ts", &ReplayMeta::originalTS));
}

struct AckMeta {
  std::string forID;
  std::string status;
  std::string reason;
};
constexpr auto jsonRecord(const AckMeta*) {
  using namespace util::json;
  return record("ack", field("for_id", &AckMeta::forID), field("status", &AckMeta::status),
                field("reason", &AckMeta::reason, omitEmpty));
}

// The one message record between the service and the hub. Raw JSON members hold encoded JSON
// text; an empty text means absent.
struct Envelope {
  std::string id;
  std::string type;
  std::string version;
  int64_t ts = 0;
  int64_t seq = 0;
  std::string source;
  std::string topic;
  bool durable = false;
  int64_t ttl = 0;
  std::map<std::string, std::string> persistentMeta;  // values are raw JSON
  std::optional<RoutingMeta> routing;
  std::string payload;  // raw JSON; absent is written as null
  std::optional<AckMeta> ack;
  std::map<std::string, std::string> explorerMeta;
  bool replayed = false;
  std::optional<ReplayMeta> replay;  // the `replay_meta` key
  // When the hub link read it (not on the wire): where an order's time inside the service starts.
  std::chrono::steady_clock::time_point readAt{};
};
constexpr auto jsonRecord(const Envelope*) {
  using namespace util::json;
  return record("envelope", field("id", &Envelope::id), field("type", &Envelope::type),
                field("version", &Envelope::version), field("ts", &Envelope::ts),
                field("seq", &Envelope::seq, omitEmpty), field("source", &Envelope::source),
                field("topic", &Envelope::topic), field("durable", &Envelope::durable, omitEmpty),
                field("ttl", &Envelope::ttl, omitEmpty),
                field("persistent_meta", &Envelope::persistentMeta, raw | omitEmpty),
                field("routing", &Envelope::routing, omitEmpty),
                field("payload", &Envelope::payload, raw), field("ack", &Envelope::ack, omitEmpty),
                field("explorer_meta", &Envelope::explorerMeta, omitEmpty),
                field("replayed", &Envelope::replayed, omitEmpty),
                field("replay_meta", &Envelope::replay, omitEmpty));
}

void encodeEnvelope(util::json::Writer& w, const Envelope& e);
std::string encodeEnvelope(const Envelope& e);
// Fails when the text is not a JSON object or a known key holds the wrong JSON type.
util::Result<Envelope> decodeEnvelope(std::string_view json);
util::Result<Envelope> decodeEnvelope(util::json::Element e);

struct ChangesPayload {
  bool deleted = false;
  std::string data;  // raw JSON
};
constexpr auto jsonRecord(const ChangesPayload*) {
  using namespace util::json;
  return record("changes", field("deleted", &ChangesPayload::deleted, omitEmpty),
                field("data", &ChangesPayload::data, raw));
}
std::string encodeChangesPayload(const ChangesPayload& p);
util::Result<ChangesPayload> decodeChangesPayload(std::string_view json);

struct VenueStatusData {
  std::string status;
  int64_t since = 0;
};
constexpr auto jsonRecord(const VenueStatusData*) {
  using namespace util::json;
  return record("venue status", field("status", &VenueStatusData::status),
                field("since", &VenueStatusData::since));
}
std::string encodeVenueStatusData(const VenueStatusData& d);

// {"cmd":"pub","body":<envelope>}
std::string encodePubFrame(const Envelope& e);
// {"cmd":"sub","topic":<pattern>}
std::string encodeSubFrame(std::string_view topic);

Headers connectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid);
Headers apiKeyHeader(std::string_view key);

// A fresh 20-character, time-ordered envelope identifier.
std::string newID();
// Wall-clock time in nanoseconds since the Unix epoch.
int64_t nowNanos();

// An outbound envelope with a fresh id, version, current ts and the given source, type, topic
// and raw JSON payload; nothing else set.
Envelope newEnvelope(std::string source, std::string type, std::string topic, std::string payload);

Envelope makeVenueStatusEvent(std::string_view source, std::string_view venue,
                              std::string_view status, int64_t since);

}  // namespace hub
