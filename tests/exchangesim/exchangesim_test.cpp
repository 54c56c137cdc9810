// The stand-in exchange as a real process: its frames against the captured samples, its
// admission and token rules, matching, and the control API's faults.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http.h"
#include "net/testing.h"
#include "net/websocket.h"
#include "signing/signer.h"
#include "standin_process.h"
#include "testdata.h"
#include "util/context.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::json::Element;

constexpr auto kGuard = 15s;

// Fixed test keys; account 1001 holds key A, account 1002 key B.
constexpr const char* kKeyA =
    "7721e89163810ef9969f27ba4fa4580322305285af0cbcbabca9fb1d85158b8d1c7a60f3cf089058";
constexpr const char* kKeyB =
    "1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0011223344556677889";

// One event loop for the whole program: clients made on it stay usable between tests.
net::testing::EventLoop& loop() {
  // Created on first call and kept until the program exits.
  static net::testing::EventLoop l;
  return l;
}

// Dereferences the parse result unchecked, so hex must be a valid key.
signing::PrivateKey key(const char* hex) {
  return *signing::PrivateKey::parse(hex);
}

// Wall-clock milliseconds since the epoch, the unit used by transaction expiries and funding
// timestamps. Auth tokens take seconds, hence the nowMs() / 1000 at their call sites.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A running exchangesim with two accounts, no speed bump and a still mid (ETH book centred on
// 3000.00 with 0.15 between levels); `extra` adds top-level config keys.
class Sim : public StandIn {
 public:
  // Doubled braces are literal braces in the YAML flow maps. The public keys come from the test
  // keys, so signatures by key A verify for account 1001, key index 3, and key B for 1002, key
  // index 4, whose first nonce is 7. With price_decimals 2 and size_decimals 4, a price of 300000
  // is 3000.00 and a size of 100 is 0.0100. `extra` is appended as a final top-level line.
  explicit Sim(int pingS = 20, std::string_view extra = {})
      : StandIn("exchangesim", {},
                fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: 3000}}
  - {{market_index: 1, symbol: BTC, size_decimals: 5, price_decimals: 1, mid_price: 65000}}
accounts:
  - account_index: 1001
    l1_address: "0x1001"
    collateral: 100000
    api_keys: [{{api_key_index: 3, public_key: "{}"}}]
  - account_index: 1002
    collateral: 50000
    user_tier: plus
    api_keys: [{{api_key_index: 4, public_key: "{}", nonce: 7}}]
maker: {{levels: 20, delta_ms: 20, walk_pct: 0}}
speed_bump: {{taker_ms: 0, maker_ms: 0}}
ping_s: {}
seed: 42
{}
)",
                            key(kKeyA).publicKeyHex(), key(kKeyB).publicKeyHex(), pingS, extra)) {
    // A failed start is recorded, and the test body still runs.
    if (!started()) ADD_FAILURE() << "exchangesim did not start: " << process().stderrText();
  }
};

// Blocks on the shared loop until the response arrives.
net::HttpResponse request(std::string method, std::string url, std::string body = {},
                          net::Headers headers = {}) {
  return httpRequest(loop(), method, url, body, headers);
}

// Posts the signed transaction as a form with tx_info and tx_type, in the content type the route
// is called with throughout.
net::HttpResponse sendTx(const Sim& sim, const signing::SignedTx& tx) {
  return request("POST", sim.url("/api/v1/sendTx"), sendTxForm(tx.txInfo, tx.txType),
                 {{"Content-Type", "application/x-www-form-urlencoded"}});
}

// sign() never advances nonce; each test bumps it itself after a transaction the exchange accepts.
// chain defaults to the config's chain_id 304.
struct Signer {
  const char* hex;
  int64_t account;
  uint8_t keyIndex;
  int64_t nonce;
  uint32_t chain = 304;

  // An expiredAt of 0 means now plus 599 000 ms, just under ten minutes ahead.
  signing::TxHeader header(int64_t expiredAt = 0) {
    return signing::TxHeader{chain, account, keyIndex, nonce,
                             expiredAt ? expiredAt : nowMs() + 599'000};
  }
  template <class Tx>
  signing::SignedTx sign(const Tx& tx, int64_t expiredAt = 0) {
    return *signing::signTx(key(hex), header(expiredAt), tx);
  }
  // deadline is in seconds since the epoch.
  std::string token(int64_t deadline) {
    return *signing::authToken(key(hex), deadline, account, keyIndex);
  }
};

// Always targets market 0; isAsk false is a buy. For example, limit(1, 100, 250000, false) buys
// 0.0100 ETH at 2500.00. The tests pass tif 0 for immediate-or-cancel and 2 for post-only. A tif
// of 0 gets orderExpiry 0; any other tif gets now plus 28 days.
signing::CreateOrder limit(int64_t cloid, int64_t size, uint32_t price, bool ask, uint8_t tif = 1,
                           bool reduceOnly = false) {
  signing::CreateOrder o;
  o.marketIndex = 0;
  o.clientOrderIndex = cloid;
  o.baseAmount = size;
  o.price = price;
  o.isAsk = ask;
  o.type = signing::kOrderTypeLimit;
  o.timeInForce = tif;
  o.reduceOnly = reduceOnly;
  o.orderExpiry = tif == 0 ? 0 : nowMs() + 28LL * 24 * 3600 * 1000;
  return o;
}

// Reuses limit() with tif 0, with worst as the price bound. For example, worst 310000 lets a buy
// pay up to 3100.00.
signing::CreateOrder market(int64_t cloid, int64_t size, uint32_t worst, bool ask,
                            bool reduceOnly = false) {
  signing::CreateOrder o = limit(cloid, size, worst, ask, 0, reduceOnly);
  o.type = signing::kOrderTypeMarket;
  return o;
}

// ---- JSON shape comparison -----------------------------------------------------------------

const char* kind(Element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// Every key of `want` appears in `got` with the same JSON type, recursively; objects keyed by
// ids (markets) compare their first members; arrays their first elements.
void sameShape(Element want, Element got, const std::string& path, bool idKeyed = false) {
  // ASSERT returns only from this recursive call, so a mismatch deep inside stops that branch
  // while the sibling keys are still compared.
  ASSERT_STREQ(kind(want), kind(got)) << path;
  if (want.is_object()) {
    simdjson::dom::object w = want, g = got;
    if (idKeyed) {
      // An empty map on either side has nothing to compare, such as an account with no orders.
      if (w.size() == 0 || g.size() == 0) return;
      sameShape((*w.begin()).value, (*g.begin()).value, path + ".*");
      return;
    }
    for (auto [k, v] : w) {
      Element gv;
      // Fees and sign flags are left out when zero or false, as the exchange does.
      bool optional = k == "taker_fee" || k == "maker_fee" || k.ends_with("_sign_changed");
      // get() returns an error code, which is true when the key is absent. An optional key that is
      // absent is skipped; one that is present is compared like any other.
      if (optional && g.at_key(k).get(gv)) continue;
      ASSERT_FALSE(g.at_key(k).get(gv)) << path << "." << k << " missing";
      // These keys hold maps keyed by ids. market_stats is keyed that way only at the top of the
      // market_stats/all frame, whose path is "$all".
      bool byId = k == "orders" || k == "positions" || k == "trades" ||
                  (k == "market_stats" && path == "$all");
      sameShape(v, gv, path + "." + std::string(k), byId);
    }
  } else if (want.is_array()) {
    simdjson::dom::array w = want, g = got;
    // Only element 0 is compared, and only when both arrays are non-empty.
    if (w.size() > 0 && g.size() > 0) sameShape(w.at(0), g.at(0), path + "[0]");
  }
}

// Two parsers are needed because a simdjson DOM parser's elements become invalid at its next
// parse. The trace shows at most 300 characters of the frame.
void expectShape(const std::string& sample, const std::string& frame, bool all = false) {
  simdjson::dom::parser p1, p2;
  Element want = p1.parse(testdata::sample(sample)), got = p2.parse(frame);
  SCOPED_TRACE(sample + " vs " + frame.substr(0, 300));
  sameShape(want, got, all ? "$all" : "$");
}

// ---- Stream client -------------------------------------------------------------------------

class Stream {
 public:
  explicit Stream(const Sim& sim) {
    // The dial is bounded by kGuard. A failed dial leaves ws_ null and records a failure.
    ws_ = loop().run([&]() -> asio::awaitable<std::shared_ptr<net::WebSocket>> {
      auto ctx = util::Context::background().withTimeout(kGuard);
      std::string url = sim.wsUrl("/stream");
      auto r = co_await net::WebSocket::dial(ctx, url, {});
      co_return r ? *r : nullptr;
    }());
    if (!ws_) ADD_FAILURE() << "dial failed";
  }
  void send(std::string text) {
    loop().run(
        [&]() -> asio::awaitable<util::Status> { co_return co_await ws_->writeText(text); }());
  }
  // The next frame, or the read error text prefixed with "ERR ".
  std::string next() {
    // Each read gets its own deadline, kGuard from now, so a silent stream yields an "ERR " string
    // instead of hanging.
    return loop().run([&]() -> asio::awaitable<std::string> {
      auto ctx = util::Context::background();
      auto m = co_await ws_->read(ctx, util::Clock::now() + kGuard);
      co_return m ? m->data : "ERR " + m.error().message();
    }());
  }
  // The next frame containing `needle` (skipping book, stats and ping traffic).
  std::string until(std::string_view needle) {
    // Capped at 2000 frames, so a frame that never comes ends the test instead of spinning. A read
    // error returns at once, and "" means the needle never appeared.
    for (int i = 0; i < 2000; ++i) {
      std::string f = next();
      if (f.find(needle) != std::string::npos || f.rfind("ERR ", 0) == 0) return f;
    }
    return "";
  }
  // The next frame of an account channel (account_all, account_all_orders, user_stats).
  std::string accountFrame() {
    for (int i = 0; i < 2000; ++i) {
      std::string f = next();
      // The pattern leaves the channel name open, so it matches both account_all and
      // account_all_orders.
      if (f.find(R"("channel":"account_all)") != std::string::npos ||
          f.find(R"("channel":"user_stats)") != std::string::npos || f.rfind("ERR ", 0) == 0)
        return f;
    }
    return "";
  }
  // The auth field is sent only when a token is given.
  void subscribe(std::string channel, std::string auth = {}) {
    send(auth.empty()
             ? fmt::format(R"({{"type":"subscribe","channel":"{}"}})", channel)
             : fmt::format(R"({{"type":"subscribe","channel":"{}","auth":"{}"}})", channel, auth));
  }

 private:
  std::shared_ptr<net::WebSocket> ws_;
};

// pointer is a JSON pointer such as "/order_book/nonce". A missing or non-integer value records a
// failure and returns 0; textAt does the same for strings and returns "".
int64_t intAt(const std::string& text, std::string_view pointer) {
  simdjson::dom::parser p;
  int64_t v = 0;
  Element e = p.parse(text);
  if (e.at_pointer(pointer).get(v)) ADD_FAILURE() << pointer << " in " << text.substr(0, 200);
  return v;
}
std::string textAt(const std::string& text, std::string_view pointer) {
  simdjson::dom::parser p;
  std::string_view v;
  Element e = p.parse(text);
  if (e.at_pointer(pointer).get(v)) ADD_FAILURE() << pointer << " in " << text.substr(0, 200);
  return std::string(v);
}

// ---- Tests ---------------------------------------------------------------------------------

TEST(ExchangeSim, StreamFramesHaveTheSampleShapes) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  Stream s(sim);
  // The first frame after dialing is the connected greeting.
  std::string connected = s.next();
  expectShape("stream-connected.json", connected);
  EXPECT_EQ(textAt(connected, "/type"), "connected");

  s.subscribe("order_book/0");
  std::string snap = s.until("subscribed/order_book");
  expectShape("stream-order_book-subscribed.json", snap);
  // A snapshot starts its chain at nonce 0.
  EXPECT_EQ(intAt(snap, "/order_book/begin_nonce"), 0);
  // Deltas chain nonce to nonce; offsets rise.
  int64_t nonce = intAt(snap, "/order_book/nonce"), offset = intAt(snap, "/offset");
  for (int i = 0; i < 3; ++i) {
    std::string d = s.until("update/order_book");
    expectShape("stream-order_book-update-1.json", d);
    // Each delta's begin_nonce must equal the nonce of the frame before it.
    EXPECT_EQ(intAt(d, "/order_book/begin_nonce"), nonce);
    EXPECT_GT(intAt(d, "/offset"), offset);
    nonce = intAt(d, "/order_book/nonce");
    offset = intAt(d, "/offset");
  }
  s.subscribe("market_stats/0");
  std::string stats = s.until("subscribed/market_stats");
  expectShape("stream-market_stats-subscribed.json", stats);
  // The last hourly payment: on the hour, a few ms past it.
  int64_t fundedAt = intAt(stats, "/market_stats/funding_timestamp");
  // The timestamp must lie within the last hour, plus one second of slack.
  EXPECT_GT(fundedAt, nowMs() - 3'600'000 - 1000);
  EXPECT_LT(fundedAt % 3'600'000, 1000) << fundedAt;
  s.subscribe("market_stats/all");
  expectShape("stream-market_stats-update-all-2025.json", s.until("market_stats:all"), true);
  s.subscribe("account_all/1001");
  std::string all = s.until("subscribed/account_all");
  expectShape("stream-account_all-subscribed.json", all);
  // The subscribed account_all frame carries no orders key.
  EXPECT_EQ(all.find("\"orders\""), std::string::npos);
  s.subscribe("user_stats/1001");
  expectShape("stream-user_stats-subscribed-doc.json", s.until("subscribed/user_stats"));
  s.subscribe("account_all_orders/1001", a.token(nowMs() / 1000 + 600));
  expectShape("stream-account_all_orders-subscribed-empty.json",
              s.until("subscribed/account_all_orders"));
  s.subscribe("trade/0");
  s.until("subscribed/trade");

  // A fill: trades-only, positions-only, balances, then the order; and the public print.
  ASSERT_EQ(sendTx(sim, a.sign(market(5, 100, 310000, false))).status, 200);
  expectShape("stream-trade-update.json", s.until("update/trade"));
  std::string trades = s.until("\"update/account_all\"");
  expectShape("stream-account_all-update-trade.json", trades);
  // The trades-only update carries an empty positions map.
  EXPECT_NE(trades.find("\"positions\":{}"), std::string::npos);
  std::string positions = s.until("\"update/account_all\"");
  expectShape("stream-account_all-update-position.json", positions);
  EXPECT_EQ(textAt(positions, "/positions/0/position"), "0.0100");
  expectShape("stream-user_stats-update.json", s.until("update/user_stats"));
  expectShape("stream-account_all_orders-update-filled.json", s.until("update/account_all_orders"));
}

TEST(ExchangeSim, StreamProtocolAnswers) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  Stream s(sim);
  // Drops the connected greeting so that each case's answer is the next frame.
  s.next();
  struct Case {
    std::string frame, answer;
  } cases[] = {
      {R"({"type":"subscribe","channel":"order_book/99"})",
       R"j({"error":{"code":30005,"message":"Invalid Channel:  (marketId)"}})j"},
      {R"({"type":"subscribe","channel":"account_all_orders/1001"})",
       R"({"error":{"code":20001,"message":"invalid param : auth field is required: account_all_orders:1001"}})"},
      {fmt::format(R"({{"type":"subscribe","channel":"account_all_orders/1001","auth":"{}"}})",
                   a.token(nowMs() / 1000 - 5)),
       R"({"error":{"code":20013,"message":"invalid auth: expired token: account_all_orders:1001"}})"},
      {R"({"type":"ping"})", R"({"type":"pong"})"},
      {R"({"type":"subscribe","channel":"user_stats/1001"})", "subscribed/user_stats"},
      {R"({"type":"subscribe","channel":"user_stats/1001"})",
       R"({"error":{"code":30003,"message":"Already Subscribed to : user_stats:1001"}})"},
      {R"({"type":"unsubscribe","channel":"user_stats/1001"})",
       R"({"type": "unsubscribed", "channel": "user_stats:1001"})"},
      {"not json", R"({"error":{"code":30000,"message":"Invalid JSON"}})"},
  };
  for (const auto& c : cases) {
    s.send(c.frame);
    std::string got = s.next();
    // An answer starting with '{' must match the whole frame. Any other answer is a substring,
    // because subscribed frames carry data.
    if (c.answer.front() == '{')
      EXPECT_EQ(got, c.answer) << c.frame;
    else
      EXPECT_NE(got.find(c.answer), std::string::npos) << c.frame << " -> " << got;
  }
}

TEST(ExchangeSim, ServerPingsAndClosesWhenUnanswered) {
  // Pings every second.
  Sim sim(1);
  Stream s(sim);
  s.next();
  // The connected frame was read above; the next is the server's ping.
  EXPECT_EQ(s.next(), R"({"type":"ping"})");
  std::string closed = s.next();  // never answered
  // The close code 1008 shows up in the read error text that next() returns.
  EXPECT_NE(closed.find("1008"), std::string::npos) << closed;
}

TEST(ExchangeSim, SendTxAdmissionRules) {
  Sim sim;
  Signer good{kKeyA, 1001, 3, 1};
  Signer wrongKey{kKeyB, 1001, 3, 1};
  // Chain 300 instead of 304 changes what is signed, so the signature does not verify.
  Signer wrongChain{kKeyA, 1001, 3, 1, 300};
  // Nonce 2, while the exchange's next nonce for this key is 1.
  Signer wrongNonce{kKeyA, 1001, 3, 2};
  Signer noAccount{kKeyA, 4242, 3, 1};
  auto order = limit(1, 100, 250000, false);
  struct Case {
    std::string name;
    signing::SignedTx tx;
    int status;
    std::string body;
  } cases[] = {
      {"foreign key", wrongKey.sign(order), 400, R"({"code":21120,"message":"invalid signature"})"},
      {"other chain", wrongChain.sign(order), 400,
       R"({"code":21120,"message":"invalid signature"})"},
      {"nonce ahead", wrongNonce.sign(order), 400, R"({"code":21104,"message":"invalid nonce"})"},
      {"no account", noAccount.sign(order), 400, R"({"code":21100,"message":"account not found"})"},
      {"expired", good.sign(order, nowMs() - 1000), 400,
       R"({"code":21711,"message":"invalid expiry: transaction expired"})"},
  };
  for (auto& c : cases) {
    auto r = sendTx(sim, c.tx);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // tx_info that is not valid JSON.
  auto bad = request("POST", sim.url("/api/v1/sendTx"), "tx_type=14&tx_info=%7Bnope",
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(intAt(bad.body, "/code"), 20001);
  // None of the refusals used the nonce up.
  auto nonce = request("GET", sim.url("/api/v1/nextNonce?account_index=1001&api_key_index=3"));
  // Still 1 after all six refusals.
  EXPECT_EQ(nonce.body, R"({"code":200,"nonce":1})");

  auto ok = sendTx(sim, good.sign(order));
  ASSERT_EQ(ok.status, 200) << ok.body;
  expectShape("rest-sendTx-ok.json", ok.body);
  // The accepted transaction's hash is 80 characters long.
  EXPECT_EQ(textAt(ok.body, "/tx_hash").size(), 80u);
  nonce = request("GET", sim.url("/api/v1/nextNonce?account_index=1001&api_key_index=3"));
  EXPECT_EQ(nonce.body, R"({"code":200,"nonce":2})");
  // The same client order index again while the first rests.
  good.nonce = 2;
  auto reuse = sendTx(sim, good.sign(order));
  EXPECT_EQ(reuse.body, R"({"code":21728,"message":"client order index already exists"})");
}

TEST(ExchangeSim, PrivateReadsCheckTheToken) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  Signer b{kKeyB, 1002, 4, 7};
  // Tokens take deadlines in seconds.
  int64_t now = nowMs() / 1000;
  std::string path = "/api/v1/accountLimits?account_index=1001";
  struct Case {
    std::string name, token;
    bool inQuery;
    int status;
    std::string body;
  } cases[] = {
      {"none", "", false, 400,
       R"({"code":20001,"message":"invalid param : auth query param and Authorization header are empty"})"},
      {"expired", a.token(now - 10), false, 401,
       R"({"code":20013,"message":"invalid auth: expired token"})"},
      {"over 8 h", a.token(now + 9 * 3600), false, 401,
       R"({"code":20013,"message":"invalid auth: invalid deadline"})"},
      {"other account", b.token(now + 600), false, 401,
       R"({"code":20013,"message":"invalid auth: token is for another account"})"},
      {"header", a.token(now + 600), false, 200, ""},
      {"query", a.token(now + 600), true, 200, ""},
  };
  for (const auto& c : cases) {
    net::Headers h;
    std::string url = sim.url(path);
    // A token in the query is form-escaped before being appended.
    if (c.inQuery)
      url += "&auth=" + formEscape(c.token);
    else if (!c.token.empty())
      h.push_back({"Authorization", c.token});
    auto r = request("GET", url, {}, h);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty body in a case means only the status and shape are checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (c.status == 200) expectShape("rest-accountLimits-ok.json", r.body);
  }
  auto limits = request("GET", sim.url("/api/v1/accountLimits?account_index=1002"), {},
                        {{"Authorization", b.token(now + 600)}});
  EXPECT_EQ(textAt(limits.body, "/user_tier"), "plus");
  expectShape("rest-apikeys.json",
              request("GET", sim.url("/api/v1/apikeys?account_index=1001")).body);
}

// The order's state as the active and inactive lists give it ("" when in neither).
std::string statusOf(const Sim& sim, Signer& s, int64_t cloid) {
  std::string token = s.token(nowMs() / 1000 + 600);
  for (std::string path : {"accountActiveOrders", "accountInactiveOrders"}) {
    auto r = request(
        "GET",
        sim.url(fmt::format("/api/v1/{}?account_index={}&market_id=0&limit=100", path, s.account)),
        {}, {{"Authorization", token}});
    simdjson::dom::parser p;
    Element root = p.parse(r.body);
    for (Element o : root["orders"].get_array()) {
      if (int64_t(o["client_order_index"]) == cloid)
        return std::string(std::string_view(o["status"]));
    }
  }
  return "";
}

// Waits (bounded) for the sequencer to execute what was admitted.
std::string settled(const Sim& sim, Signer& s, int64_t cloid) {
  std::string st;
  // Polls up to 200 times, 10 ms apart, and returns "" if the order never appears.
  for (int i = 0; i < 200 && (st = statusOf(sim, s, cloid)).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  return st;
}

// Reads market 0 of the first returned account and prefixes '-' when sign is negative. For
// example, sign -1 with position "0.0030" gives "-0.0030".
std::string positionOf(const Sim& sim, int64_t account) {
  auto r = request("GET", sim.url(fmt::format("/api/v1/account?by=index&value={}", account)));
  simdjson::dom::parser p;
  Element root = p.parse(r.body);
  for (Element pos : root["accounts"].at(0)["positions"].get_array())
    if (int64_t(pos["market_id"]) == 0)
      return fmt::format("{}{}", int64_t(pos["sign"]) < 0 ? "-" : "",
                         std::string_view(pos["position"]));
  return "";
}

TEST(ExchangeSim, MatchingCases) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  Signer b{kKeyB, 1002, 4, 7};
  // The nonce advances after every send, so a refused send here would shift every later nonce.
  auto submit = [&](Signer& s, const auto& tx) {
    auto r = sendTx(sim, s.sign(tx));
    EXPECT_EQ(r.status, 200) << r.body;
    ++s.nonce;
  };
  // Book: bids 2999.85 down, asks 3000.15 up.
  struct Case {
    std::string name;
    signing::CreateOrder order;
    std::string status;
  } cases[] = {
      {"market buy within its worst price", market(11, 100, 301000, false), "filled"},
      {"market buy below the asks", market(12, 100, 299000, false), "canceled-too-much-slippage"},
      {"post-only crossing", limit(13, 100, 300100, false, 2), "canceled-post-only"},
      {"ioc far from the book", limit(14, 100, 290000, false, 0), "canceled"},
      {"reduce-only that would add", market(15, 100, 301000, false, true), "canceled-reduce-only"},
      {"reduce-only that reduces", market(16, 50, 299000, true, true), "filled"},
      {"resting limit", limit(17, 100, 290000, false), "open"},
  };
  for (const auto& c : cases) {
    submit(a, c.order);
    EXPECT_EQ(settled(sim, a, c.order.clientOrderIndex), c.status) << c.name;
  }
  // 0.0100 bought minus 0.0050 sold.
  EXPECT_EQ(positionOf(sim, 1001), "0.0050");

  // Cancel by client index, and by order index.
  submit(a, signing::CancelOrder{0, 17});
  for (int i = 0; i < 100 && statusOf(sim, a, 17) != "canceled"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statusOf(sim, a, 17), "canceled");
  submit(a, limit(18, 100, 290000, false));
  ASSERT_EQ(settled(sim, a, 18), "open");
  auto active =
      request("GET", sim.url("/api/v1/accountActiveOrders?account_index=1001&market_id=0"), {},
              {{"Authorization", a.token(nowMs() / 1000 + 600)}});
  expectShape("rest-accountActiveOrders-one.json", active.body);
  int64_t orderIndex = intAt(active.body, "/orders/0/order_index");
  // Order indices start at 2^48 or above, so this cancel cannot be mistaken for one by client
  // index.
  EXPECT_GE(orderIndex, int64_t{1} << 48);
  submit(a, signing::CancelOrder{0, orderIndex});
  for (int i = 0; i < 100 && statusOf(sim, a, 18) != "canceled"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statusOf(sim, a, 18), "canceled");

  // Modify moves a resting order; a second account then takes it.
  submit(a, limit(19, 200, 310000, true));
  ASSERT_EQ(settled(sim, a, 19), "open");
  // Moves the ask to 3000.05, inside the maker's 3000.15.
  submit(a, signing::ModifyOrder{0, 19, 200, 300005, 0});
  // Gives the modify time to apply before b's buy arrives.
  std::this_thread::sleep_for(50ms);
  // b's immediate buy of 0.0080 at 3000.05 can only match a's moved ask.
  submit(b, limit(20, 80, 300005, false, 0));
  EXPECT_EQ(settled(sim, b, 20), "filled");
  EXPECT_EQ(positionOf(sim, 1002), "0.0080");
  // 0.0200 minus 0.0080 leaves 0.0120 resting.
  EXPECT_EQ(statusOf(sim, a, 19), "open");  // 0.0120 left
  // a's long 0.0050 minus the 0.0080 sold gives -0.0030.
  EXPECT_EQ(positionOf(sim, 1001), "-0.0030");

  // The maker fills a resting order when the mid moves through it, and on request.
  submit(b, limit(21, 100, 299990, false));
  ASSERT_EQ(settled(sim, b, 21), "open");
  auto mv =
      request("POST", sim.url("/sim/move-mid"), R"({"market_index":0,"mid_price":"2999.00"})");
  ASSERT_EQ(mv.status, 200) << mv.body;
  for (int i = 0; i < 100 && statusOf(sim, b, 21) != "filled"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statusOf(sim, b, 21), "filled");
  auto fill =
      request("POST", sim.url("/sim/fill"),
              R"({"account_index":1001,"client_order_index":19,"market_index":0,"size":"0.0020"})");
  ASSERT_EQ(fill.status, 200) << fill.body;
  // Forcing 0.0020 of a's ask 19: -0.0030 minus 0.0020 gives -0.0050.
  EXPECT_EQ(positionOf(sim, 1001), "-0.0050");
}

// The raw JSON of the value at `pointer`, or "" when there is none.
std::string jsonAt(const std::string& text, std::string_view pointer) {
  simdjson::dom::parser p;
  Element e = p.parse(text), v;
  if (e.at_pointer(pointer).get(v)) return "";
  return simdjson::minify(v);
}

// Every change of a resting order reaches the account channels as the live exchange sends them,
// one frame after another: the new order; each fill (two via /sim/fill around a modify) as a
// trades-only update, a positions-only update, the balances, then the order; the cancel of a
// second order.
TEST(ExchangeSim, AccountChannelsFollowEveryOrderChange) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  Stream s(sim);
  s.next();
  s.subscribe("account_all/1001");
  s.until("subscribed/account_all");
  s.subscribe("account_all_orders/1001", a.token(nowMs() / 1000 + 600));
  s.until("subscribed/account_all_orders");
  s.subscribe("user_stats/1001");
  s.until("subscribed/user_stats");
  auto submit = [&](const auto& tx) {
    auto r = sendTx(sim, a.sign(tx));
    EXPECT_EQ(r.status, 200) << r.body;
    ++a.nonce;
  };
  // An empty size leaves the field out, which fills all that remains.
  auto fill = [&](std::string size) {
    auto r = request("POST", sim.url("/sim/fill"),
                     fmt::format(R"({{"account_index":1001,"client_order_index":31,)"
                                 R"("market_index":0{}}})",
                                 size.empty() ? "" : R"(,"size":")" + size + "\""));
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // A frame as expected: its type and the values (raw JSON) at some pointers.
  struct Want {
    std::string type;
    std::vector<std::pair<std::string, std::string>> at;
  };
  auto expectFrames = [&](const std::vector<Want>& wants) {
    for (const auto& w : wants) {
      std::string f = s.accountFrame();
      SCOPED_TRACE(f.substr(0, 400));
      ASSERT_EQ(textAt(f, "/type"), w.type);
      for (const auto& [pointer, value] : w.at) EXPECT_EQ(jsonAt(f, pointer), value) << pointer;
    }
  };
  // The order pointer is /orders/<market>/<position in list>/.
  const std::string order = "/orders/0/0/";
  auto orderFrame = [&](std::string status, std::string price, std::string remaining,
                        std::string filled, std::string quote) {
    return Want{"update/account_all_orders",
                {{order + "client_order_index", "31"},
                 {order + "status", status},
                 {order + "price", price},
                 {order + "remaining_base_amount", remaining},
                 {order + "filled_base_amount", filled},
                 {order + "filled_quote_amount", quote}}};
  };
  auto fillFrames = [&](std::string size, std::string price, std::string position,
                        std::string openOrders) {
    return std::vector<Want>{
        {"update/account_all",
         {{"/positions", "{}"}, {"/trades/0/0/size", size}, {"/trades/0/0/price", price}}},
        {"update/account_all",
         {{"/trades", "{}"},
          {"/positions/0/position", position},
          {"/positions/0/open_order_count", openOrders}}},
        {"update/user_stats", {}},
    };
  };

  // A buy of 0.0100 at 2990.00, resting below the bids.
  submit(limit(31, 100, 299000, false));
  expectFrames(
      {orderFrame(R"("open")", R"("2990.00")", R"("0.0100")", R"("0.0000")", R"("0.000000")")});
  // 0.0040 filled leaves 0.0060; the quote is 0.0040 × 2990.00 = 11.96.
  fill("0.0040");
  expectFrames(fillFrames(R"("0.0040")", R"("2990.00")", R"("0.0040")", "1"));
  expectFrames(
      {orderFrame(R"("open")", R"("2990.00")", R"("0.0060")", R"("0.0040")", R"("11.960000")")});
  // Modifies to 0.0060 at 2991.00. Only the price in the order frame changes.
  submit(signing::ModifyOrder{0, 31, 60, 299100, 0});
  expectFrames(
      {orderFrame(R"("open")", R"("2991.00")", R"("0.0060")", R"("0.0040")", R"("11.960000")")});
  // The remaining 0.0060 at 2991.00 adds 17.946, for a total quote of 29.906. The position reaches
  // 0.0100 with no open orders.
  fill("");
  expectFrames(fillFrames(R"("0.0060")", R"("2991.00")", R"("0.0100")", "0"));
  expectFrames(
      {orderFrame(R"("filled")", R"("2991.00")", R"("0.0000")", R"("0.0100")", R"("29.906000")")});

  submit(limit(32, 100, 298000, false));
  expectFrames({{"update/account_all_orders", {{order + "status", R"("open")"}}}});
  // Cancels order 32 by its client index.
  submit(signing::CancelOrder{0, 32});
  expectFrames({{"update/account_all_orders",
                 {{order + "client_order_index", "32"},
                  {order + "status", R"("canceled")"},
                  {order + "remaining_base_amount", R"("0.0000")"}}}});
}

TEST(ExchangeSim, ControlFaults) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  auto fault = [&](std::string body) {
    auto r = request("POST", sim.url("/sim/sendtx-faults"), body);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  auto order = limit(1, 100, 250000, false);
  // Each fault below is re-armed right before the send it should affect.
  fault(R"({"kind":"html503"})");
  auto r = sendTx(sim, a.sign(order));
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("<html>"), std::string::npos);
  fault(R"({"kind":"not-json"})");
  r = sendTx(sim, a.sign(order));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(util::json::parse(r.body));
  fault(R"({"kind":"reject","status":200,"code":21506,"message":"too many pending txs"})");
  r = sendTx(sim, a.sign(order));
  EXPECT_EQ(r.body, R"({"code":21506,"message":"too many pending txs"})");
  // None of those took the transaction.
  EXPECT_EQ(request("GET", sim.url("/api/v1/nextNonce?account_index=1001&api_key_index=3")).body,
            R"({"code":200,"nonce":1})");
  fault(R"({"kind":"close"})");
  {
    // Not a byte of answer, not even a status line.
    auto tx = a.sign(order);
    std::string form = sendTxForm(tx.txInfo, tx.txType);
    // A raw socket shows that not a single byte comes back, which a normal HTTP client could not
    // report.
    net::testing::RawClient raw(sim.port(), kGuard);
    ASSERT_TRUE(
        raw.send(fmt::format("POST /api/v1/sendTx HTTP/1.1\r\nHost: t\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: "
                             "{}\r\n\r\n{}",
                             form.size(), form)));
    auto got = raw.read();
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, "");
  }
  // A closed answer still took it.
  EXPECT_EQ(request("GET", sim.url("/api/v1/nextNonce?account_index=1001&api_key_index=3")).body,
            R"({"code":200,"nonce":2})");

  Stream s(sim);
  s.next();
  s.subscribe("order_book/0");
  int64_t nonce = intAt(s.until("subscribed/order_book"), "/order_book/nonce");
  // After this call, some later delta's begin_nonce stops matching the previous nonce.
  ASSERT_EQ(request("POST", sim.url("/sim/break-book-chain"), R"({"market_index":0})").status, 200);
  bool broken = false;
  for (int i = 0; i < 20 && !broken; ++i) {
    std::string d = s.until("update/order_book");
    broken = intAt(d, "/order_book/begin_nonce") != nonce;
    nonce = intAt(d, "/order_book/nonce");
  }
  EXPECT_TRUE(broken);
  ASSERT_EQ(request("POST", sim.url("/sim/error-frame"),
                    R"({"code":29500,"message":"internal server error"})")
                .status,
            200);
  EXPECT_EQ(s.until("\"error\""), R"({"error":{"code":29500,"message":"internal server error"}})");
  ASSERT_EQ(request("POST", sim.url("/sim/drop-streams")).status, 200);
  // No frame contains "never", so until() returns the read error once the streams are dropped.
  EXPECT_EQ(s.until("never").rfind("ERR ", 0), 0u);
  auto state = request("GET", sim.url("/sim/state"));
  // Account 1001's next nonce for key index 3.
  EXPECT_EQ(intAt(state.body, "/accounts/0/next_nonces/3"), 2);
}

TEST(ExchangeSim, ControlInputsOutOfRangeAreRefused) {
  Sim sim;
  struct Case {
    std::string path, body, error;
  } refused[] = {
      {"silence", R"({"ms":9223372036854775807})", "ms: at most 3600000"},
      {"silence", R"({"ms":3600001})", "ms: at most 3600000"},
      {"silence", R"({"ms":-1})", "ms: required, >= 0"},
      {"error-frame", R"({"code":-1})", "code: 0 to 99999"},
      {"error-frame", R"({"code":4294996796})", "code: 0 to 99999"},
      // 2^32: a market index that would wrap around to market 0.
      {"break-book-chain", R"({"market_index":4294967296})", "unknown market_index"},
      {"move-mid", R"({"market_index":-4294967296,"mid_price":"3000"})", "unknown market_index"},
      {"move-mid", R"({"market_index":0,"mid_price":"40000000.01"})",
       "mid_price: at most 4000000000 price units"},
      {"fill", R"({"account_index":-1,"order_index":1})", "account_index: >= 0"},
      {"fill", R"({"account_index":1001,"order_index":-1})", "order_index: >= 0"},
      {"fill", R"({"account_index":1001,"client_order_index":-7})", "client_order_index: >= 0"},
      {"fill", R"({"account_index":1001,"order_index":1,"market_index":4294967296})",
       "unknown market_index"},
      {"sendtx-faults", R"({"kind":"reject","status":99})", "status: 200 to 599, not 204 or 304"},
      {"sendtx-faults", R"({"kind":"reject","status":1000})", "status: 200 to 599, not 204 or 304"},
      {"sendtx-faults", R"({"kind":"reject","status":100})", "status: 200 to 599, not 204 or 304"},
      {"sendtx-faults", R"({"kind":"reject","status":204})", "status: 200 to 599, not 204 or 304"},
      {"sendtx-faults", R"({"kind":"reject","status":304})", "status: 200 to 599, not 204 or 304"},
      {"sendtx-faults", R"({"kind":"reject","code":-1})", "code: 0 to 99999"},
      {"sendtx-faults", R"({"kind":"html503","count":-1})", "count: 0 to 1000000"},
      // 2^32 + 1 would have armed a single fault.
      {"sendtx-faults", R"({"kind":"html503","count":4294967297})", "count: 0 to 1000000"},
      {"sendtx-faults", R"({"kind":"delay","delay_ms":-1})", "delay_ms: 0 to 3600000"},
      {"sendtx-faults", R"({"kind":"delay","delay_ms":3600001})", "delay_ms: 0 to 3600000"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = request("POST", sim.url("/sim/" + c.path), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(textAt(r.body, "/error"), c.error);
  }
  // The bounds themselves are taken.
  for (auto [path, body] : {
           std::pair{"silence", R"({"ms":3600000})"},
           std::pair{"silence", R"({"ms":0})"},
           std::pair{"sendtx-faults",
                     R"({"kind":"reject","count":0,"status":599,"code":99999,"delay_ms":3600000})"},
       }) {
    auto r = request("POST", sim.url(std::string("/sim/") + path), body);
    EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
  }
  // Nothing refused took effect: no fault armed, the mid where it was.
  Signer a{kKeyA, 1001, 3, 1};
  // A plain order is accepted, showing no refused fault took effect.
  EXPECT_EQ(sendTx(sim, a.sign(limit(1, 100, 250000, false))).status, 200);
  EXPECT_EQ(textAt(request("GET", sim.url("/sim/state")).body, "/markets/0/mid_price"), "3000.00");
}

TEST(ExchangeSim, SelfTradeCancelsTheRestingOrder) {
  Sim sim;
  Signer a{kKeyA, 1001, 3, 1};
  // An ask of 0.0100 at 3000.05, resting inside the maker's 3000.15.
  ASSERT_EQ(sendTx(sim, a.sign(limit(30, 100, 300005, true))).status, 200);
  ASSERT_EQ(settled(sim, a, 30), "open");
  // The buy crosses the account's own ask first; the ask goes, the buy takes the maker's 3000.15.
  ++a.nonce;
  // An immediate buy of 0.0100 that reaches up to 3000.15.
  ASSERT_EQ(sendTx(sim, a.sign(limit(31, 100, 300015, false, 0))).status, 200);
  EXPECT_EQ(settled(sim, a, 31), "filled");
  EXPECT_EQ(statusOf(sim, a, 30), "canceled-self-trade");
  EXPECT_EQ(positionOf(sim, 1001), "0.0100");
}

// `extra` turns on both the per-market order cap and the per-minute request budget.
TEST(ExchangeSim, OrderCapsAndRequestBudget) {
  Sim sim(20, "limits: {orders: true, requests: true}");
  Signer a{kKeyA, 1001, 3, 1};
  Signer b{kKeyB, 1002, 4, 7};
  auto nextNonce = [&](Signer& s) {
    return request("GET", sim.url(fmt::format("/api/v1/nextNonce?account_index={}&api_key_index={}",
                                              s.account, s.keyIndex)));
  };
  // Standard tier: 30 resting orders in one market; IOC orders and other markets still pass.
  for (int i = 0; i < 30; ++i, ++a.nonce)
    ASSERT_EQ(sendTx(sim, a.sign(limit(100 + i, 10, 290000 - i, false))).status, 200) << i;
  // The 31st resting order is refused. The nonce is not bumped, so the IOC order below reuses it.
  auto full = sendTx(sim, a.sign(limit(200, 10, 289000, false)));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.body, R"({"code":21718,"message":"too many active orders in the market"})");
  ASSERT_EQ(sendTx(sim, a.sign(limit(201, 10, 289000, false, 0))).status, 200);
  ++a.nonce;
  auto btc = limit(202, 10, 600000, false);
  btc.marketIndex = 1;
  // 600000 at one price decimal is 60000.0 in the BTC market.
  ASSERT_EQ(sendTx(sim, a.sign(btc)).status, 200);
  ++a.nonce;
  // 33 requests spent; the rest of the minute's 60 go to reads, then everything is refused.
  for (int i = 33; i < 60; ++i) ASSERT_EQ(nextNonce(a).status, 200) << i;
  auto busy = nextNonce(a);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"code":23000,"message":"Too Many Requests!"})");
  EXPECT_EQ(sendTx(sim, a.sign(signing::CancelOrder{0, 100})).status, 429);
  // Another budget is untouched, and the refused cancel used no nonce.
  EXPECT_EQ(nextNonce(b).status, 200);
  auto state = request("GET", sim.url("/sim/state"));
  // 1 + 30 + 2 = 33 is a.nonce here; the refused cancel did not advance it.
  EXPECT_EQ(intAt(state.body, "/accounts/0/next_nonces/3"), a.nonce);
}

}  // namespace
