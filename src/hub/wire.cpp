#include "hub/wire.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>

namespace hub {

using util::json::Element;
using util::json::Writer;

void encodeEnvelope(Writer& w, const Envelope& e) {
  w.beginObject()
      .field("id", e.ID)
      .field("type", e.Type)
      .field("version", e.Version)
      .field("ts", e.TS)
      .fieldOmitEmpty("seq", e.Seq)
      .field("source", e.Source)
      .field("topic", e.Topic)
      .fieldOmitEmpty("durable", e.Durable)
      .fieldOmitEmpty("ttl", e.TTL);
  if (!e.PersistentMeta.empty()) {
    w.key("persistent_meta").beginObject();
    for (const auto& [k, v] : e.PersistentMeta) w.fieldRaw(k, v);
    w.endObject();
  }
  if (e.Routing) {
    w.key("routing").beginObject().fieldOmitEmpty("shard_key", e.Routing->ShardKey);
    if (e.Routing->Replayable) w.field("replayable", *e.Routing->Replayable);
    w.endObject();
  }
  w.fieldRaw("payload", e.Payload);
  if (e.Ack) {
    w.key("ack")
        .beginObject()
        .field("for_id", e.Ack->ForID)
        .field("status", e.Ack->Status)
        .fieldOmitEmpty("reason", e.Ack->Reason)
        .endObject();
  }
  w.fieldOmitEmpty("explorer_meta", e.ExplorerMeta);
  w.fieldOmitEmpty("replayed", e.Replayed);
  if (e.Replay) {
    w.key("replay_meta")
        .beginObject()
        .field("replay_id", e.Replay->ReplayID)
        .field("original_ts", e.Replay->OriginalTS)
        .endObject();
  }
  w.endObject();
}

std::string encodeEnvelope(const Envelope& e) {
  Writer w;
  encodeEnvelope(w, e);
  return w.take();
}

namespace {

util::Error wrongType(std::string_view key) {
  return util::Error(fmt::format("envelope: key {} has the wrong type", key));
}

bool isNull(Element e) {
  return e.is_null();
}

}  // namespace

util::Result<Envelope> decodeEnvelope(Element root) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return util::fail("envelope: not a JSON object");
  Envelope e;
  for (auto [k, v] : obj) {
    bool ok = true;
    if (k == "id")
      ok = util::json::read(v, e.ID);
    else if (k == "type")
      ok = util::json::read(v, e.Type);
    else if (k == "version")
      ok = util::json::read(v, e.Version);
    else if (k == "ts")
      ok = util::json::read(v, e.TS);
    else if (k == "seq")
      ok = util::json::read(v, e.Seq);
    else if (k == "source")
      ok = util::json::read(v, e.Source);
    else if (k == "topic")
      ok = util::json::read(v, e.Topic);
    else if (k == "durable")
      ok = isNull(v) || util::json::read(v, e.Durable);
    else if (k == "ttl")
      ok = isNull(v) || util::json::read(v, e.TTL);
    else if (k == "payload")
      e.Payload = util::json::rawText(v);
    else if (k == "replayed")
      ok = isNull(v) || util::json::read(v, e.Replayed);
    else if (k == "persistent_meta" || k == "explorer_meta") {
      if (isNull(v)) continue;
      simdjson::dom::object m;
      if (v.get_object().get(m)) return util::fail(wrongType(k));
      for (auto [mk, mv] : m) {
        if (k == "persistent_meta") {
          e.PersistentMeta[std::string(mk)] = util::json::rawText(mv);
        } else if (!util::json::read(mv, e.ExplorerMeta[std::string(mk)])) {
          return util::fail(wrongType(k));
        }
      }
    } else if (k == "routing" || k == "ack" || k == "replay_meta") {
      if (isNull(v)) continue;
      simdjson::dom::object m;
      if (v.get_object().get(m)) return util::fail(wrongType(k));
      if (k == "routing") {
        RoutingMeta r;
        for (auto [mk, mv] : m) {
          if (mk == "shard_key") ok = ok && util::json::read(mv, r.ShardKey);
          if (mk == "replayable" && !isNull(mv)) {
            bool b = false;
            ok = ok && util::json::read(mv, b);
            r.Replayable = b;
          }
        }
        e.Routing = r;
      } else if (k == "ack") {
        AckMeta a;
        for (auto [mk, mv] : m) {
          if (mk == "for_id") ok = ok && util::json::read(mv, a.ForID);
          if (mk == "status") ok = ok && util::json::read(mv, a.Status);
          if (mk == "reason") ok = ok && util::json::read(mv, a.Reason);
        }
        e.Ack = a;
      } else {
        ReplayMeta r;
        for (auto [mk, mv] : m) {
          if (mk == "replay_id") ok = ok && util::json::read(mv, r.ReplayID);
          if (mk == "original_ts") ok = ok && util::json::read(mv, r.OriginalTS);
        }
        e.Replay = r;
      }
    }
    if (!ok) return util::fail(wrongType(k));
  }
  return e;
}

util::Result<Envelope> decodeEnvelope(std::string_view json) {
  auto root = util::json::parse(json);
  if (!root) return util::fail(root.error());
  return decodeEnvelope(*root);
}

std::string encodeChangesPayload(const ChangesPayload& p) {
  Writer w;
  w.beginObject().fieldOmitEmpty("deleted", p.Deleted).fieldRaw("data", p.Data).endObject();
  return w.take();
}

util::Result<ChangesPayload> decodeChangesPayload(std::string_view json) {
  auto root = util::json::parse(json);
  if (!root) return util::fail(root.error());
  simdjson::dom::object obj;
  if (root->get_object().get(obj)) return util::fail("changes: not a JSON object");
  ChangesPayload p;
  for (auto [k, v] : obj) {
    if (k == "deleted" && !isNull(v) && !util::json::read(v, p.Deleted)) {
      return util::fail("changes: key deleted has the wrong type");
    }
    if (k == "data") p.Data = util::json::rawText(v);
  }
  return p;
}

std::string encodeVenueStatusData(const VenueStatusData& d) {
  Writer w;
  w.beginObject().field("status", d.Status).field("since", d.Since).endObject();
  return w.take();
}

std::string encodePubFrame(const Envelope& e) {
  Writer w;
  w.beginObject().field("cmd", "pub").key("body");
  encodeEnvelope(w, e);
  w.endObject();
  return w.take();
}

std::string encodeSubFrame(std::string_view topic) {
  Writer w;
  w.beginObject().field("cmd", "sub").field("topic", topic).endObject();
  return w.take();
}

Headers APIKeyHeader(std::string_view key) {
  return {{"Authorization", "Bearer " + std::string(key)}};
}

Headers ConnectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid) {
  Headers h;
  if (!apiKey.empty()) h = APIKeyHeader(apiKey);
  if (!name.empty()) {
    h.emplace_back("X-Service-Name", std::string(name));
    h.emplace_back("X-Protocol-Version", std::string(kProtocolVersion));
  }
  if (!cid.empty()) h.emplace_back("X-Service-Cid", std::string(cid));
  return h;
}

namespace {

// Identifier parts that stay fixed for the life of the process.
struct IDSource {
  std::array<uint8_t, 3> machine{};
  uint16_t pid = 0;
  std::atomic<uint32_t> counter;

  IDSource() {
    std::string host;
    std::ifstream mid("/etc/machine-id");
    std::getline(mid, host);
    if (host.empty()) {
      char buf[256] = {};
      gethostname(buf, sizeof buf - 1);
      host = buf;
    }
    if (host.empty()) host = std::to_string(std::random_device{}());
    uint32_t h = static_cast<uint32_t>(std::hash<std::string>{}(host));
    machine = {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h)};
    pid = static_cast<uint16_t>(getpid());
    counter = std::random_device{}();
  }
};

IDSource& idSource() {
  static IDSource s;
  return s;
}

}  // namespace

std::string newID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  auto& src = idSource();
  uint32_t secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  uint32_t n = src.counter.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, 12> b = {static_cast<uint8_t>(secs >> 24),
                               static_cast<uint8_t>(secs >> 16),
                               static_cast<uint8_t>(secs >> 8),
                               static_cast<uint8_t>(secs),
                               src.machine[0],
                               src.machine[1],
                               src.machine[2],
                               static_cast<uint8_t>(src.pid >> 8),
                               static_cast<uint8_t>(src.pid),
                               static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)};
  // 96 bits, most significant first, five at a time; the last digit holds the final four bits
  // padded with zeros, so text order equals byte order.
  std::string out(20, '0');
  unsigned acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out[pos++] = kAlphabet[(acc >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  out[pos] = kAlphabet[(acc << (5 - bits)) & 0x1f];
  return out;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Envelope newEnvelope(std::string source, std::string type, std::string topic, std::string payload) {
  Envelope e;
  e.ID = newID();
  e.Type = std::move(type);
  e.Version = std::string(kProtocolVersion);
  e.TS = nowNanos();
  e.Source = std::move(source);
  e.Topic = std::move(topic);
  e.Payload = std::move(payload);
  return e;
}

Envelope NewVenueStatusEvent(std::string_view source, std::string_view venue,
                             std::string_view status, int64_t since) {
  ChangesPayload p;
  p.Data = encodeVenueStatusData(VenueStatusData{std::string(status), since});
  return newEnvelope(std::string(source), "changes",
                     fmt::format("changes.service.{}.venue_status", venue),
                     encodeChangesPayload(p));
}

}  // namespace hub
