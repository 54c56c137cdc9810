#include "fault_matrix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fixtures.h"
#include "hub/events.h"
#include "hub/wire.h"
#include "net/testing.h"
#include "process.h"
#include "signing/signer.h"
#include "standin_process.h"

namespace {

using namespace std::chrono_literals;

// Both binaries are found under the build directory passed in as LIGHTER_BINARY_DIR at compile
// time.
const std::string kLighter = LIGHTER_BINARY_DIR "/src/app/lighter";
const std::string kHubsim = LIGHTER_BINARY_DIR "/tools/hubsim/hubsim";

// The stand-in exchange's public demo key, registered for both accounts.
constexpr const char* kKey =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";
// Accounts are named a0 and a1 in routes and topics and map to exchange account indexes 1001 and
// 1002.
constexpr int kAccounts = 2;
constexpr auto kTick = 100ms;
constexpr auto kFlowBefore = 2s, kFlowAfter = 3s;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Binds a TCP socket to loopback with port 0 so the kernel picks a port, reads that port back and
// closes the socket, so the number is only known to have been free at that moment.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string topicOf(int account) {
  return fmt::format("order.lighter.a{}.ETH-USDC", account);
}

// Builds the JSON of a new order for 0.01 ETH; a price of 0 is how the trader asks for a market
// order.
std::string orderPayload(const std::string& id, int account, const char* side, double price) {
  return fmt::format(R"({{"order_id":"{}","account_id":"a{}","symbol":"ETH-USDC","side":"{}",)"
                     R"("qty":0.01,"price":{},"status":"new"}})",
                     id, account, side, price);
}

// What the hub's store says of one order id.
struct Told {
  int open = 0, filled = 0, cancelled = 0, placeRefused = 0, cancelRefused = 0;
  int64_t firstAnswerNs = 0;
};

// Reads newline-separated envelopes as the replay endpoint returns them and counts only those from
// the lighter source whose payload decodes; other lines are skipped.
Told readHistory(const std::string& lines) {
  Told t;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto env = hub::decodeEnvelope(std::string_view(lines).substr(at, end - at));
    at = end + 1;
    if (!env || env->source != "lighter") continue;
    auto p = hub::decodeOrderPayload(env->payload);
    if (!p) continue;
    // Meta values are kept as JSON text, so the action is compared with its quotes included.
    const std::string action = p->meta.contains("action") ? p->meta.at("action") : "";
    bool answer = true;
    if (p->status == hub::kStatusOpen) {
      ++t.open;
    } else if (p->status == hub::kStatusFilled) {
      ++t.filled;
    } else if (p->status == hub::kStatusCancelled) {
      ++t.cancelled;
    } else if (p->status == hub::kStatusException) {
      if (action == R"("cancel")")
        ++t.cancelRefused;
      else
        ++t.placeRefused;
    } else {
      // Statuses other than open, filled, cancelled and exception are not answers and leave
      // firstAnswerNs alone.
      answer = false;
    }
    // firstAnswerNs keeps the earliest answer timestamp; 0 means no answer has been seen yet.
    if (answer && (t.firstAnswerNs == 0 || env->ts < t.firstAnswerNs)) t.firstAnswerNs = env->ts;
  }
  return t;
}

// One line per envelope of a history: who said what on which topic.
std::string outline(const std::string& lines) {
  std::string out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    auto env = hub::decodeEnvelope(std::string_view(lines).substr(at, end - at));
    at = end + 1;
    if (!env) continue;
    auto p = hub::decodeOrderPayload(env->payload);
    // An envelope whose payload does not decode is shown with "?" as its status.
    out += fmt::format("[{} {} {}{}] ", env->source, env->topic, p ? p->status : "?",
                       p && p->meta.contains("action") ? " " + p->meta.at("action") : "");
  }
  return out;
}

}  // namespace

struct FaultRig::Impl {
  TempDir dir{"faults"};
  net::testing::EventLoop loop;
  // Picked once, so a hub started again by startHub listens on the same port the service
  // reconnects to.
  int hubPort = freePort();
  std::string routes, config;
  std::unique_ptr<ChildProcess> hub, service;
  std::unique_ptr<StandIn> exchange;
  // Set while a fault stops or restarts the service on purpose.
  std::atomic<bool> serviceDownOnPurpose{false};
  // Counts unplanned service exits over all rows of this rig.
  int crashes = 0;

  // The requests of the current row: per order id, how many placements and cancels.
  struct Asked {
    int places = 0, cancels = 0;
    int64_t firstNs = 0;
  };
  std::mutex mu;
  std::map<std::string, Asked> asked;
  // Each run increments row, and it goes into the trader's order ids so that ids never repeat
  // across rows in the hub's store, which outlives a hub restart.
  int row = 0;

  std::string hubUrl(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", hubPort, path);
  }
};

FaultRig::FaultRig() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // The same public key is registered for both exchange accounts, and both service accounts sign
  // with the matching private key and api_key_index 3.
  const std::string pub = signing::PrivateKey::parse(kKey)->publicKeyHex();
  std::string sim = fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
accounts:
  - {{account_index: 1001, collateral: 100000, api_keys: [{{api_key_index: 3, public_key: "{0}"}}]}}
  - {{account_index: 1002, collateral: 100000, api_keys: [{{api_key_index: 3, public_key: "{0}"}}]}}
maker: {{levels: 10, delta_ms: 50, walk_pct: 0}}
speed_bump: {{taker_ms: 0, maker_ms: 0}}
)",
                                pub);
  // The exchange starts first because the service config below needs its port.
  m.exchange = std::make_unique<StandIn>("exchangesim", std::vector<std::string>{}, sim);
  std::string routes = "[";
  std::string accounts;
  for (int a = 0; a < kAccounts; ++a) {
    routes += fmt::format(
        R"({}{{"route_id":"r{}","account_id":"a{}","symbol":"ETH-USDC","venue":"lighter",)"
        R"("topics":{{"order":"{}"}}}})",
        a ? "," : "", a, a, topicOf(a));
    accounts += fmt::format(
        "  - {{account_id: a{}, account_index: {}, api_key_index: 3, private_key_hex: \"{}\"}}\n",
        a, 1001 + a, kKey);
  }
  // The routes file must exist before startHub, which passes it to the hub.
  m.routes = m.dir.write("routes.json", routes + "]");
  startHub();
  m.config = m.dir.write(
      "lighter.yml",
      fmt::format("name: lighter\nvenue: lighter\nvelmora_ws_url: ws://127.0.0.1:{0}/ws\n"
                  "lighter_rest_url: http://127.0.0.1:{1}\n"
                  "lighter_ws_url: ws://127.0.0.1:{1}/stream\n"
                  "reconnect_base_ms: 100\nreconnect_max_ms: 1000\n"
                  "exchange_request_timeout_ms: 1000\n"
                  "markets:\n  - {{market_index: 0, symbol: ETH-USDC, base_scale: 10000, "
                  "price_scale: 100}}\naccounts:\n{2}",
                  m.hubPort, m.exchange->port(), accounts));
  m.service =
      std::make_unique<ChildProcess>(kLighter, std::vector<std::string>{"-config", m.config});
}

// Only the service is stopped here, with SIGTERM and a wait. The hub and exchange processes are
// left to the Impl members' destructors.
FaultRig::~FaultRig() {
  if (impl_->service) {
    impl_->service->signal(SIGTERM);
    impl_->service->wait();
  }
}

// Checks in order: the exchange process, the hub, then both of the service's connect messages on
// stderr. The first failure fills why and returns false.
bool FaultRig::ready(std::string& why) {
  Impl& m = *impl_;
  if (!m.exchange->started()) {
    why = "exchangesim: " + m.exchange->process().stderrText();
    return false;
  }
  if (!m.hub) {
    why = "hubsim did not start";
    return false;
  }
  if (!m.service->waitForStderr("velmora: connected") ||
      !m.service->waitForStderr("lighter_ws: connected")) {
    why = "lighter: " + m.service->stderrText();
    return false;
  }
  return true;
}

void FaultRig::startHub() {
  Impl& m = *impl_;
  // The same port and store as before: a hub that comes back.
  m.hub = std::make_unique<ChildProcess>(
      kHubsim, std::vector<std::string>{"-listen", fmt::format("127.0.0.1:{}", m.hubPort), "-data",
                                        m.dir.path(), "-routes", m.routes});
  // On a start failure hub becomes null, which ready reports and which later calls to killHub
  // cannot handle.
  if (!m.hub->waitForStderr("hubsim: listening")) m.hub.reset();
}

void FaultRig::killHub() {
  // The wait reaps the killed hub before a new one is started on the same port and folder.
  impl_->hub->signal(SIGKILL);
  impl_->hub->wait();
}

void FaultRig::restartService(int sig) {
  Impl& m = *impl_;
  // The flag is true only from the signal until the new process reports its hub connection, and
  // run reads it to tell a planned stop from a crash.
  m.serviceDownOnPurpose = true;
  m.service->signal(sig);
  m.service->wait();
  m.service =
      std::make_unique<ChildProcess>(kLighter, std::vector<std::string>{"-config", m.config});
  // Waits only for the hub link, not the exchange stream, before the fault returns.
  m.service->waitForStderr("velmora: connected");
  m.serviceDownOnPurpose = false;
}

void FaultRig::sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string FaultRig::hubPost(const std::string& path, const std::string& body) {
  return httpRequest(impl_->loop, "POST", impl_->hubUrl(path), body).body;
}

std::string FaultRig::exchangePost(const std::string& path, const std::string& body) {
  return httpRequest(impl_->loop, "POST", impl_->exchange->url(path), body).body;
}

bool FaultRig::publish(const std::string& topic, const std::string& payload, const std::string& id,
                       bool cancel) {
  Impl& m = *impl_;
  // Taken before the request, so firstNs is the send time even when the hub is slow to accept.
  const int64_t at = nowNs();
  std::string body = fmt::format(
      R"({{"type":"order","version":"1.1","source":"trader","durable":true,"topic":"{}",)"
      R"("payload":{}}})",
      topic, payload);
  // Each thread talks over a loop of its own.
  thread_local net::testing::EventLoop loop(1);
  // Only a 202 counts as taken; a request the hub refused is not tracked and cannot be counted
  // lost.
  if (httpRequest(loop, "POST", m.hubUrl("/publish"), body).status != 202) return false;
  // An empty id publishes without tracking, which the malformed-frame fault uses for payloads that
  // have no id.
  if (id.empty()) return true;
  std::lock_guard lk(m.mu);
  // The trader thread and the fault's thread both publish, so the map is only touched under mu.
  auto& a = m.asked[id];
  (cancel ? a.cancels : a.places) += 1;
  if (a.firstNs == 0) a.firstNs = at;
  return true;
}

FaultRow FaultRig::run(const Fault& fault, std::chrono::seconds grace) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    // Counts from the previous row are dropped before the trader starts.
    m.asked.clear();
  }
  const int row = ++m.row;
  std::atomic<bool> flowing{true};
  // The trader: per tick and account a resting limit order, the cancel of the one placed two
  // ticks before, and every fourth tick a market order.
  std::thread trader([&] {
    for (int n = 1; flowing; ++n) {
      for (int a = 0; a < kAccounts; ++a) {
        const std::string id = fmt::format("L{}-{}-{}", row, a, n);
        publish(topicOf(a), orderPayload(id, a, "buy", 2500), id);
        // Cancels start at tick 3: tick 3 cancels the limit order from tick 1, tick 4 cancels tick
        // 2, and so on.
        if (n > 2) {
          const std::string old = fmt::format("L{}-{}-{}", row, a, n - 2);
          publish(
              topicOf(a) + ".cancel",
              fmt::format(R"({{"order_id":"{}","account_id":"a{}","symbol":"ETH-USDC"}})", old, a),
              old, true);
        }
        if (n % 4 == 0) {
          const std::string mid = fmt::format("M{}-{}-{}", row, a, n);
          // Market orders go out on ticks 4, 8, 12 and so on: tick 4 buys, tick 8 sells (8 % 8 is
          // 0), tick 12 buys.
          publish(topicOf(a), orderPayload(mid, a, n % 8 ? "buy" : "sell", 0), mid);
        }
      }
      std::this_thread::sleep_for(kTick);
    }
  });

  FaultRow out;
  out.fault = fault.name;
  out.note = fault.note;
  std::this_thread::sleep_for(kFlowBefore);
  fault.inject(*this);
  // Recovery time is measured from this moment, after inject returned.
  const int64_t faultEnd = nowNs();
  std::this_thread::sleep_for(kFlowAfter);
  flowing = false;
  trader.join();

  // A service that is not running and was not stopped on purpose is counted as a crash and started
  // again so that later rows have a service. This wait, like the one in restartService, is only
  // for the hub link.
  if (!m.serviceDownOnPurpose && !m.service->running()) {
    ++m.crashes;
    ++out.crashes;
    m.service =
        std::make_unique<ChildProcess>(kLighter, std::vector<std::string>{"-config", m.config});
    m.service->waitForStderr("velmora: connected");
  }

  std::map<std::string, Impl::Asked> asked;
  {
    std::lock_guard lk(m.mu);
    // A copy is taken after the trader joined, so the polling below works on a fixed set of
    // requests.
    asked = m.asked;
  }
  // Looks every request up until all are answered or the grace has passed, then once more a
  // second later to catch answers told twice.
  std::map<std::string, Told> told;
  // Counts the requests of one id that have no answer. With no open or refusal but a fill or
  // cancel seen, the placement counts as answered once. A fill also answers one cancel. For
  // example, a market order with filled 1 has one answered placement and none lost; a limit order
  // with open 1 and cancelled 1 and one cancel has none lost.
  auto lostOf = [](const Impl::Asked& a, const Told& t) {
    int placeAnswers = t.open + t.placeRefused;
    if (placeAnswers == 0 && t.filled + t.cancelled > 0) placeAnswers = 1;
    const int cancelAnswers = t.cancelled + t.cancelRefused + (t.filled > 0 ? 1 : 0);
    return std::max(0, a.places - placeAnswers) + std::max(0, a.cancels - cancelAnswers);
  };
  const auto until = std::chrono::steady_clock::now() + grace;
  std::vector<std::string> pending;
  for (const auto& [id, a] : asked) pending.push_back(id);
  // Each round replays every still-pending id once, keeps those with something lost, and waits 200
  // ms before the next round.
  while (!pending.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<std::string> still;
    for (const auto& id : pending) {
      auto h = httpRequest(m.loop, "POST", m.hubUrl("/orders/replay"),
                           R"({"order_id":")" + id + R"("})");
      told[id] = readHistory(h.body);
      if (lostOf(asked[id], told[id]) > 0) still.push_back(id);
    }
    pending = std::move(still);
    if (!pending.empty()) std::this_thread::sleep_for(200ms);
  }
  // The final pass replays every id again, not only those seen pending, so answers that arrived
  // during the wait are counted as duplicates.
  std::this_thread::sleep_for(1s);
  for (const auto& [id, a] : asked) {
    auto h =
        httpRequest(m.loop, "POST", m.hubUrl("/orders/replay"), R"({"order_id":")" + id + R"("})");
    const Told t = readHistory(h.body);
    out.sent += a.places + a.cancels;
    const int lost = lostOf(a, t);
    out.lost += lost;
    out.answered += a.places + a.cancels - lost;
    // At most five lost ids are kept, each with a one-line outline of its history.
    if (lost > 0 && out.lostIds.size() < 5) out.lostIds.push_back(id + ": " + outline(h.body));
    int placeAnswers = t.open + t.placeRefused;
    if (placeAnswers == 0 && t.filled + t.cancelled > 0) placeAnswers = 1;
    // Duplicates are placement answers beyond placements, fills beyond one, cancellations beyond
    // one, and cancel refusals beyond cancels requested. For example, two opens for one placement
    // add 1.
    out.duplicates += std::max(0, placeAnswers - a.places) + std::max(0, t.filled - 1) +
                      std::max(0, t.cancelled - 1) + std::max(0, t.cancelRefused - a.cancels);
    // Only requests first sent after the fault ended count toward recovery, and only when they got
    // an answer.
    if (a.firstNs >= faultEnd && t.firstAnswerNs > 0) {
      // The gap in nanoseconds becomes milliseconds: an answer 350,000,000 ns after faultEnd gives
      // 350 ms, and the smallest such gap over all ids is kept.
      const double ms = static_cast<double>(t.firstAnswerNs - faultEnd) / 1e6;
      if (out.recoverMs < 0 || ms < out.recoverMs) out.recoverMs = ms;
    }
  }
  return out;
}

namespace {

// Arms the exchange's sendTx faults with the given body, then holds for holdMs so that the inject
// call returns only after the faulty answers have had time to play out while the flow goes on.
Fault sendTxFault(std::string name, std::string body, int holdMs, std::string note = {}) {
  return {std::move(name),
          [body = std::move(body), holdMs](FaultRig& rig) {
            rig.exchangePost("/sim/sendtx-faults", body);
            rig.sleepMs(holdMs);
          },
          std::move(note)};
}

}  // namespace

std::vector<Fault> allFaults() {
  std::vector<Fault> f;
  f.push_back(
      {"hub link dropped and back", [](FaultRig& rig) { rig.hubPost("/sim/drop-links", "{}"); }});
  // Reject mode is set before the links are dropped, so the service's reconnects meet the
  // rejection for three seconds until normal mode returns.
  f.push_back({"hub answers 409 on connect", [](FaultRig& rig) {
                 rig.hubPost("/sim/mode", R"({"mode":"reject"})");
                 rig.hubPost("/sim/drop-links", "{}");
                 rig.sleepMs(3000);
                 rig.hubPost("/sim/mode", R"({"mode":"normal"})");
               }});
  f.push_back({"hub down for 5 s", [](FaultRig& rig) {
                 rig.killHub();
                 rig.sleepMs(5000);
                 rig.startHub();
               }});
  f.push_back({"exchange stream dropped",
               [](FaultRig& rig) { rig.exchangePost("/sim/drop-streams", "{}"); }});
  f.push_back({"exchange stream silent (8 s)", [](FaultRig& rig) {
                 rig.exchangePost("/sim/silence", R"({"ms":8000})");
                 rig.sleepMs(8000);
               }});
  f.push_back({"book nonce gap", [](FaultRig& rig) {
                 rig.exchangePost("/sim/break-book-chain", R"({"market_index":0})");
               }});
  f.push_back(sendTxFault("sendTx 503 with an HTML body", R"({"kind":"html503","count":5})", 1000));
  f.push_back(sendTxFault("sendTx 200 with a body that is not JSON",
                          R"({"kind":"not-json","count":5})", 1000));
  f.push_back(sendTxFault("sendTx answer later than the deadline",
                          R"({"kind":"delay","count":3,"delay_ms":2500})", 3000));
  f.push_back(sendTxFault("sendTx refused (21120)",
                          R"({"kind":"reject","count":5,"code":21120,"message":"invalid nonce"})",
                          1000));
  f.push_back(sendTxFault("sendTx admitted, connection closed unanswered",
                          R"({"kind":"close","count":3})", 1000));
  // One sendTx is held back for three seconds while 400 orders arrive at once for account 0. They
  // are published from the fault's thread alongside the trader's flow.
  f.push_back({"order queue full (a burst of 400)", [](FaultRig& rig) {
                 rig.exchangePost("/sim/sendtx-faults",
                                  R"({"kind":"delay","count":1,"delay_ms":3000})");
                 for (int i = 0; i < 400; ++i) {
                   const std::string id = fmt::format("burst-{}", i);
                   rig.publish(topicOf(0), orderPayload(id, 0, "buy", 2400), id);
                 }
               }});
  f.push_back({"SIGTERM with orders in flight, restart",
               [](FaultRig& rig) { rig.restartService(SIGTERM); }});
  f.push_back(
      {"SIGKILL with open orders, restart", [](FaultRig& rig) { rig.restartService(SIGKILL); }});
  // Each id is published twice, so the accounting expects one answer per publish and counts any
  // extra ones as duplicates.
  f.push_back({"duplicate order ids", [](FaultRig& rig) {
                 for (int i = 0; i < 10; ++i) {
                   const std::string id = fmt::format("dup-{}", i);
                   rig.publish(topicOf(1), orderPayload(id, 1, "buy", 2400), id);
                   rig.publish(topicOf(1), orderPayload(id, 1, "buy", 2400), id);
                 }
               }});
  f.push_back({"malformed frames from hub and exchange", [](FaultRig& rig) {
                 for (int i = 0; i < 5; ++i) {
                   const std::string id = fmt::format("bad-{}", i);
                   rig.publish(
                       topicOf(0),
                       fmt::format(R"({{"order_id":"{}","qty":"many","status":"new"}})", id), id);
                   // Tracked with an empty id, so this payload adds nothing to sent or lost.
                   rig.publish(topicOf(0), R"("not an object")", "");
                 }
                 for (const char* frame :
                      {"{not json", R"({"type":"update/order_book:0","order_book":{"asks":7}})",
                       R"({"type":"update/account_all:1001","trades":"x","positions":[]})",
                       R"({"type":"update/market_stats:0","market_stats":null})", "[]", ""}) {
                   std::string text;
                   for (char c : std::string_view(frame)) {
                     // Quotes and backslashes are escaped so each raw frame can sit inside the
                     // JSON string field sent to the exchange.
                     if (c == '"' || c == '\\') text += '\\';
                     text += c;
                   }
                   rig.exchangePost("/sim/raw-frame", R"({"text":")" + text + R"("})");
                 }
               }});
  f.push_back({"frames larger than the limits", [](FaultRig& rig) {
                 for (int i = 0; i < 3; ++i) {
                   const std::string id = fmt::format("big-{}", i);
                   // Each request carries a note of 70 KiB of 'n' characters in its meta.
                   rig.publish(topicOf(0),
                               fmt::format(R"({{"order_id":"{}","symbol":"ETH-USDC","side":"buy",)"
                                           R"("qty":0.01,"price":2400,"status":"new",)"
                                           R"("meta":{{"note":"{}"}}}})",
                                           id, std::string(70 * 1024, 'n')),
                               id);
                 }
                 rig.exchangePost("/sim/raw-frame", R"({"text":"{","size":17000000})");
               }});
  return f;
}

// Keeps the order of allFaults, not the order of names. A name that matches no fault is dropped
// silently, and a name given twice still yields one fault.
std::vector<Fault> faultsNamed(const std::vector<std::string>& names) {
  std::vector<Fault> out;
  for (auto& f : allFaults()) {
    if (std::find(names.begin(), names.end(), f.name) != names.end()) out.push_back(std::move(f));
  }
  return out;
}
