/*
 * Encodes and decodes the hub wire records through the util::json record descriptions in wire.h,
 * builds pub and sub frames and connection headers, and makes outbound envelopes. newID draws on
 * one process-wide IDSource, built on first use. Each id packs 4 bytes of seconds, 3 machine
 * bytes, 2 pid bytes and 3 counter bytes, written as 20 base-32 characters. newEnvelope stamps the
 * id, the protocol version and the wall-clock ts. makeVenueStatusEvent wraps a venue status in a
 * changes payload under "changes.service.<venue>.venue_status".
 */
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
  util::json::encode(w, e);
}

std::string encodeEnvelope(const Envelope& e) {
  return util::json::encode(e);
}

// Works on an already parsed element and passes its decode error through unchanged.
util::Result<Envelope> decodeEnvelope(Element root) {
  Envelope e;
  if (auto st = util::json::decode(root, e); !st) return util::fail(std::move(st.error()));
  return e;
}

util::Result<Envelope> decodeEnvelope(std::string_view json) {
  return util::json::decode<Envelope>(json);
}

std::string encodeChangesPayload(const ChangesPayload& p) {
  return util::json::encode(p);
}

util::Result<ChangesPayload> decodeChangesPayload(std::string_view json) {
  return util::json::decode<ChangesPayload>(json);
}

std::string encodeVenueStatusData(const VenueStatusData& d) {
  return util::json::encode(d);
}

namespace {

// Frames are only written by the service; they borrow what they carry.
struct PubFrame {
  std::string_view cmd;
  const Envelope* body = nullptr;
};
constexpr auto jsonRecord(const PubFrame*) {
  using namespace util::json;
  return record("pub frame", field("cmd", &PubFrame::cmd), field("body", &PubFrame::body));
}

struct SubFrame {
  std::string_view cmd;
  std::string_view topic;
};
constexpr auto jsonRecord(const SubFrame*) {
  using namespace util::json;
  return record("sub frame", field("cmd", &SubFrame::cmd), field("topic", &SubFrame::topic));
}

}  // namespace

// The frame borrows e; it is encoded before this returns.
std::string encodePubFrame(const Envelope& e) {
  return util::json::encode(PubFrame{"pub", &e});
}

std::string encodeSubFrame(std::string_view topic) {
  return util::json::encode(SubFrame{"sub", topic});
}

Headers apiKeyHeader(std::string_view key) {
  return {{"Authorization", "Bearer " + std::string(key)}};
}

// The protocol version header is sent only together with a service name; the cid header does not
// depend on either.
Headers connectHeaders(std::string_view apiKey, std::string_view name, std::string_view cid) {
  Headers h;
  if (!apiKey.empty()) h = apiKeyHeader(apiKey);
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

  // The machine identity is the first line of /etc/machine-id, else the hostname, else a random
  // number. It is hashed, and the low 24 bits are kept: for h = 0xAABBCCDD, machine is {0xBB,
  // 0xCC, 0xDD}.
  IDSource() {
    std::string host;
    std::ifstream mid("/etc/machine-id");
    std::getline(mid, host);
    if (host.empty()) {
      char buf[256] = {};
      // size - 1 leaves a terminating zero even when the name is cut short.
      gethostname(buf, sizeof buf - 1);
      host = buf;
    }
    if (host.empty()) host = std::to_string(std::random_device{}());
    uint32_t h = static_cast<uint32_t>(std::hash<std::string>{}(host));
    machine = {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h)};
    // The pid is cut to its low 16 bits.
    pid = static_cast<uint16_t>(getpid());
    // The counter starts at a random value. Only its low 24 bits reach an id, so the ids wrap
    // every 2^24 calls.
    counter = std::random_device{}();
  }
};

IDSource& idSource() {
  // A function-local static, so it is built once, on first use, and its initialisation is
  // thread-safe.
  static IDSource s;
  return s;
}

}  // namespace

std::string newID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  auto& src = idSource();
  // Seconds since the epoch, cut to 32 bits, lead the id, so ids sort by time.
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
  // Leftover bits stay in the low end of acc, and each digit masks five of them. Bits shifted past
  // the top of acc are never read again.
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
  // After 12 bytes, 19 digits have taken 95 bits, so pos is 19 and bits is 1. That single bit is
  // shifted up by four, with the rest filled by zeros.
  out[pos] = kAlphabet[(acc << (5 - bits)) & 0x1f];
  return out;
}

// The wall clock, not a steady one, so ts can be compared across processes.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Envelope newEnvelope(std::string source, std::string type, std::string topic, std::string payload) {
  Envelope e;
  e.id = newID();
  e.type = std::move(type);
  e.version = std::string(kProtocolVersion);
  e.ts = nowNanos();
  e.source = std::move(source);
  e.topic = std::move(topic);
  e.payload = std::move(payload);
  return e;
}

Envelope makeVenueStatusEvent(std::string_view source, std::string_view venue,
                              std::string_view status, int64_t since) {
  ChangesPayload p;
  p.data = encodeVenueStatusData(VenueStatusData{std::string(status), since});
  // since is passed through as given, and the topic is built from the venue name.
  return newEnvelope(std::string(source), "changes",
                     fmt::format("changes.service.{}.venue_status", venue),
                     encodeChangesPayload(p));
}

}  // namespace hub
