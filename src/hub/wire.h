#pragma once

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
  std::string ShardKey;
  std::optional<bool> Replayable;
};
constexpr auto jsonRecord(const RoutingMeta*) {
  using namespace util::json;
  return record("routing", field("shard_key", &RoutingMeta::ShardKey, omitEmpty),
                field("replayable", &RoutingMeta::Replayable, omitEmpty));
}

struct ReplayMeta {
  std::string ReplayID;
  int64_t OriginalTS = 0;
};
constexpr auto jsonRecord(const ReplayMeta*) {
  using namespace util::json;
  return record("replay_meta", field("replay_id", &ReplayMeta::ReplayID),
                field("original_ts", &ReplayMeta::OriginalTS));
}

struct AckMeta {
  std::string ForID;
  std::string Status;
  std::string Reason;
};
constexpr auto jsonRecord(const AckMeta*) {
  using namespace util::json;
  return record("ack", field("for_id", &AckMeta::ForID), field("status", &AckMeta::Status),
                field("reason", &AckMeta::Reason, omitEmpty));
}

// The one message record between the service and the hub. Raw JSON members hold encoded JSON
// text; an empty text means absent.
struct Envelope {
  std::string ID;
  std::string Type;
  std::string Version;
  int64_t TS = 0;
  int64_t Seq = 0;
  std::string Source;
  std::string Topic;
  bool Durable = false;
  int64_t TTL = 0;
  std::map<std::string, std::string> PersistentMeta;  // values are raw JSON
  std::optional<RoutingMeta> Routing;
  std::string Payload;  // raw JSON; absent is written as null
  std::optional<AckMeta> Ack;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  std::optional<ReplayMeta> Replay;  // the `replay_meta` key
};
constexpr auto jsonRecord(const Envelope*) {
  using namespace util::json;
  return record("envelope", field("id", &Envelope::ID), field("type", &Envelope::Type),
                field("version", &Envelope::Version), field("ts", &Envelope::TS),
                field("seq", &Envelope::Seq, omitEmpty), field("source", &Envelope::Source),
                field("topic", &Envelope::Topic), field("durable", &Envelope::Durable, omitEmpty),
                field("ttl", &Envelope::TTL, omitEmpty),
                field("persistent_meta", &Envelope::PersistentMeta, raw | omitEmpty),
                field("routing", &Envelope::Routing, omitEmpty),
                field("payload", &Envelope::Payload, raw), field("ack", &Envelope::Ack, omitEmpty),
                field("explorer_meta", &Envelope::ExplorerMeta, omitEmpty),
                field("replayed", &Envelope::Replayed, omitEmpty),
                field("replay_meta", &Envelope::Replay, omitEmpty));
}

void encodeEnvelope(util::json::Writer& w, const Envelope& e);
std::string encodeEnvelope(const Envelope& e);
// Fails when the text is not a JSON object or a known key holds the wrong JSON type.
util::Result<Envelope> decodeEnvelope(std::string_view json);
util::Result<Envelope> decodeEnvelope(util::json::Element e);

struct ChangesPayload {
  bool Deleted = false;
  std::string Data;  // raw JSON
};
constexpr auto jsonRecord(const ChangesPayload*) {
  using namespace util::json;
  return record("changes", field("deleted", &ChangesPayload::Deleted, omitEmpty),
                field("data", &ChangesPayload::Data, raw));
}
std::string encodeChangesPayload(const ChangesPayload& p);
util::Result<ChangesPayload> decodeChangesPayload(std::string_view json);

struct VenueStatusData {
  std::string Status;
  int64_t Since = 0;
};
constexpr auto jsonRecord(const VenueStatusData*) {
  using namespace util::json;
  return record("venue status", field("status", &VenueStatusData::Status),
                field("since", &VenueStatusData::Since));
}
std::string encodeVenueStatusData(const VenueStatusData& d);

// {"cmd":"pub","body":<envelope>}
std::string encodePubFrame(const Envelope& e);
// {"cmd":"sub","topic":<pattern>}
std::string encodeSubFrame(std::string_view topic);

Headers ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid);
Headers APIKeyHeader(std::string_view key);

// A fresh 20-character, time-ordered envelope identifier.
std::string newID();
// Wall-clock time in nanoseconds since the Unix epoch.
int64_t nowNanos();

// An outbound envelope with a fresh id, version, current ts and the given source, type, topic
// and raw JSON payload; nothing else set.
Envelope newEnvelope(std::string source, std::string type, std::string topic, std::string payload);

Envelope NewVenueStatusEvent(std::string_view source, std::string_view venue,
                             std::string_view status, int64_t since);

}  // namespace hub
