// The signer: account checks, the transactions it signs (fields, key order, signatures that
// verify), the nonce counter and its lookups, auth tokens and the API key check.

#include <latch>
#include <set>

#include <gtest/gtest.h>

#include "scripted_exchange.h"
#include "signing/encoding.h"
#include "signing/fp5.h"
#include "util/json_record.h"
#include "util/task.h"

using namespace exchange_test;
using exchange::SignedOrderTx;

namespace {

// Every key a transaction text can carry.
struct TxText {
  // The 0/1 flags IsAsk and ReduceOnly and the small Type and TimeInForce codes are held as
  // int64_t like the other keys, and are narrowed to uint8_t only when the signing bodies are
  // rebuilt.
  int64_t accountIndex = 0, apiKeyIndex = 0, marketIndex = 0, clientOrderIndex = 0, index = 0,
          baseAmount = 0, price = 0, isAsk = 0, type = 0, timeInForce = 0, reduceOnly = 0,
          triggerPrice = 0, orderExpiry = 0, expiredAt = 0, nonce = 0;
  // Base64 text of the "Sig" key; base64Decode turns it into the 80 bytes that are checked and
  // verified.
  std::string sig;
};
// The pointer argument is never read; its type ties this key map to TxText, pairing each JSON key
// name with the member util::json::decode<TxText> fills.
constexpr auto jsonRecord(const TxText*) {
  using namespace util::json;
  return record(
      "tx", field("AccountIndex", &TxText::accountIndex),
      field("ApiKeyIndex", &TxText::apiKeyIndex), field("MarketIndex", &TxText::marketIndex),
      field("ClientOrderIndex", &TxText::clientOrderIndex), field("Index", &TxText::index),
      field("BaseAmount", &TxText::baseAmount), field("Price", &TxText::price),
      field("IsAsk", &TxText::isAsk), field("Type", &TxText::type),
      field("TimeInForce", &TxText::timeInForce), field("ReduceOnly", &TxText::reduceOnly),
      field("TriggerPrice", &TxText::triggerPrice), field("OrderExpiry", &TxText::orderExpiry),
      field("ExpiredAt", &TxText::expiredAt), field("Nonce", &TxText::nonce),
      field("Sig", &TxText::sig));
}

// Shifts 6 bits per character into acc and emits a byte whenever 8 or more bits are pending. For
// example, "TWE=" gives T=19 and W=22, so acc is 1238 with 12 bits pending and 1238>>4 gives 77
// ('M'). Then E=4 makes acc 79236 with 10 bits pending, and the low byte of 79236>>2 is 97 ('a').
// The uint8_t cast keeps only the 8 bits just below the pending ones, so old bits left in acc do
// no harm.
std::vector<uint8_t> base64Decode(std::string_view s) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    // Padding ends the input, and any leftover bits fewer than 8 are dropped.
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    // Each character adds 6 bits and each byte takes 8, so at most one byte is ready per
    // character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Wall-clock milliseconds since the epoch, the scale on which ExpiredAt and OrderExpiry are
// bounded below.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rebuilds the transaction from its text, checks that the text is exactly what the exchange's
// layout gives for those values, and that the signature verifies under the account's public key.
template <class Body>
void expectSignedText(const SignedOrderTx& tx, uint32_t chainId, const TxText& t, const Body& b) {
  // The header is rebuilt only from the decoded text plus the chain id passed in, so any key the
  // signer wrote wrongly changes what gets re-encoded and hashed.
  signing::TxHeader h{chainId, t.accountIndex, static_cast<uint8_t>(t.apiKeyIndex), t.nonce,
                      t.expiredAt};
  auto sig = base64Decode(t.sig);
  // An ASSERT in a void helper returns only from the helper; the calling test goes on with the
  // next transaction.
  ASSERT_EQ(sig.size(), 80u);
  std::span<const uint8_t, 80> sigSpan(sig.data(), 80);
  // Comparing whole strings checks key order and formatting as well as values: the text must be
  // exactly what the encoder gives for the rebuilt header, body and decoded signature.
  EXPECT_EQ(tx.txInfo, signing::txInfo(h, b, sigSpan));
  // The hash covers the header and body elements, not the signature, and must match the hex txHash
  // the signer reported.
  auto hash = signing::fp5::encode(signing::txHash(signing::elements(h, b).span()));
  EXPECT_EQ(tx.txHash, signing::hexEncode(hash));
  auto pub = signing::hexDecode(kPub).value();
  // The expected public key is 40 bytes, decoded from kPub hex.
  EXPECT_TRUE(signing::verify(std::span<const uint8_t, 40>(pub.data(), 40), hash, sigSpan));
}

}  // namespace

// Every case must fail with its exact message. None may contain the first 16 characters of the
// valid key, even the cases that pass kKey itself.
TEST(SignerCreation, ChecksInOrderAndKeepsTheKeyOutOfErrors) {
  // kKey decodes to 40 bytes, so two more hex digits give the 41 in the last case's message.
  std::string longKey = std::string(kKey) + "00";
  struct Case {
    std::string key;
    int64_t index;
    std::string want;
  } cases[] = {
      {"", 7, "account 7: private_key_hex not set"},
      // The key check comes first, even when the index is also wrong.
      {"", -3, "account -3: private_key_hex not set"},
      {kKey, 0, "account_index must be > 0, got 0"},
      {"a", 7, "account 7: create client: empty private key"},
      {"0xzz", 7, "account 7: create client: encoding/hex: invalid byte: U+007A 'z'"},
      {"abcd", 7, "account 7: create client: invalid private key length. expected: 40 got: 2"},
      {longKey, 7, "account 7: create client: invalid private key length. expected: 40 got: 41"},
  };
  // One default Config serves every case; only the account fields change.
  config::Config cfg;
  for (const auto& c : cases) {
    config::AccountConfig acc;
    acc.accountIndex = c.index;
    acc.privateKeyHex = c.key;
    auto s = exchange::createSigner(cfg, acc);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().message(), c.want);
    // The "0xzz" case names 'z' as the bad byte, so a leading 0x is stripped before the hex is
    // parsed.
    EXPECT_EQ(s.error().message().find(std::string(kKey).substr(0, 16)), std::string::npos);
  }
}

// The testnet URL gives chain 300; the mainnet URL and an empty URL both give 304. A lookup client
// exists only when a URL is set, and the public key does not depend on the URL.
TEST(SignerCreation, ChainIdFollowsTheRestURL) {
  struct Case {
    std::string url;
    uint32_t chain;
  } cases[] = {{"https://testnet.zklighter.elliot.ai", 300},
               {"https://mainnet.zklighter.elliot.ai", 304},
               {"", 304}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.lighterRestURL = c.url;
    config::AccountConfig acc{"a", 7, "", 3, kKey};
    auto s = exchange::createSigner(cfg, acc).value();
    EXPECT_EQ(s->chainId(), c.chain) << c.url;
    EXPECT_EQ(s->lookup() != nullptr, !c.url.empty()) << c.url;
    EXPECT_EQ(s->publicKeyHex(), kPub);
  }
}

// Five kinds are signed back to back. One nonce lookup serves them all, and they take the
// consecutive nonces 10 to 14.
TEST(Signer, EachKindCarriesItsFieldsAndVerifies) {
  Fixture f;
  auto& s = *f.signer;
  // before and after bracket all the signing, so each time-derived field can be bounded from both
  // sides.
  int64_t before = nowMs();
  auto post =
      f.await([&] { return s.signCreateOrder(f.ctx, 2, 99, 1500, 405000, true, false, true); });
  // This create with size 0 succeeds, while the "limit size 0" case in the next test fails; the
  // only difference in arguments is the sixth, which shows here as ReduceOnly 1.
  auto plain =
      f.await([&] { return s.signCreateOrder(f.ctx, 2, 100, 0, 405000, false, true, false); });
  auto market = f.await([&] { return s.signMarketOrder(f.ctx, 2, 101, 1500, 1, true, false); });
  auto modify = f.await([&] { return s.signModifyOrder(f.ctx, 2, 99, 1600, 406000); });
  auto cancel = f.await([&] { return s.signCancelOrder(f.ctx, 2, 99); });
  int64_t after = nowMs();
  for (auto* r : {&post, &plain, &market, &modify, &cancel}) {
    ASSERT_TRUE(*r) << r->error().message();
  }
  // Only the first signature needs a lookup; the rest count on from the reserved nonce.
  EXPECT_EQ(f.exchange.lookups(), 1);

  // Each prefix runs up to the first time-dependent key. Reading the two creates side by side, the
  // sixth argument sets ReduceOnly and the last picks TimeInForce 2 (true) or 1 (false).
  struct Want {
    const SignedOrderTx* tx;
    uint8_t type;
    int64_t nonce;
    std::string prefix;
  } wants[] = {
      {&*post, 14, 10,
       R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"ClientOrderIndex":99,"BaseAmount":1500,"Price":405000,"IsAsk":1,"Type":0,"TimeInForce":2,"ReduceOnly":0,"TriggerPrice":0,"OrderExpiry":)"},
      {&*plain, 14, 11,
       R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"ClientOrderIndex":100,"BaseAmount":0,"Price":405000,"IsAsk":0,"Type":0,"TimeInForce":1,"ReduceOnly":1,"TriggerPrice":0,"OrderExpiry":)"},
      {&*market, 14, 12,
       R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"ClientOrderIndex":101,"BaseAmount":1500,"Price":1,"IsAsk":1,"Type":1,"TimeInForce":0,"ReduceOnly":0,"TriggerPrice":0,"OrderExpiry":0,"ExpiredAt":)"},
      {&*modify, 17, 13,
       R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"Index":99,"BaseAmount":1600,"Price":406000,"TriggerPrice":0,"ExpiredAt":)"},
      {&*cancel, 15, 14,
       R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"Index":99,"ExpiredAt":)"},
  };
  // 28 days in milliseconds: 28*24*3600*1000 = 2,419,200,000.
  constexpr int64_t k28Days = int64_t{28} * 24 * 3600 * 1000;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.tx->txInfo);
    EXPECT_EQ(w.tx->txType, w.type);
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(w.tx->txInfo.rfind(w.prefix, 0), 0u);
    EXPECT_NE(w.tx->txInfo.find(R"(,"L2TxAttributes":null})"), std::string::npos);
    auto t = util::json::decode<TxText>(w.tx->txInfo).value();
    EXPECT_EQ(t.nonce, w.nonce);
    // ExpiredAt must sit 599000 ms after some moment inside the signing window.
    EXPECT_GE(t.expiredAt, before + 599000);
    EXPECT_LE(t.expiredAt, after + 599000);
    // Only limit creates (Type 0) carry the 28-day OrderExpiry; the market prefix already fixes
    // OrderExpiry at 0.
    if (w.type == 14 && t.type == 0) {
      EXPECT_GE(t.orderExpiry, before + k28Days);
      EXPECT_LE(t.orderExpiry, after + k28Days);
    }
    if (w.type == 14) {
      // TriggerPrice is passed as a literal 0, matching the "TriggerPrice":0 in every expected
      // prefix.
      signing::CreateOrder b{static_cast<int16_t>(t.marketIndex),
                             t.clientOrderIndex,
                             t.baseAmount,
                             static_cast<uint32_t>(t.price),
                             static_cast<uint8_t>(t.isAsk),
                             static_cast<uint8_t>(t.type),
                             static_cast<uint8_t>(t.timeInForce),
                             static_cast<uint8_t>(t.reduceOnly),
                             0,
                             t.orderExpiry};
      // The fixture's signer is expected on chain 304, the chain an empty or mainnet REST URL
      // gives above.
      expectSignedText(*w.tx, 304, t, b);
    } else if (w.type == 17) {
      signing::ModifyOrder b{static_cast<int16_t>(t.marketIndex), t.index, t.baseAmount,
                             static_cast<uint32_t>(t.price), 0};
      expectSignedText(*w.tx, 304, t, b);
    } else {
      signing::CancelOrder b{static_cast<int16_t>(t.marketIndex), t.index};
      expectSignedText(*w.tx, 304, t, b);
    }
  }
  // Two signatures of the same transaction differ: every one draws a fresh nonce.
  auto again = f.await([&] { return s.signCancelOrder(f.ctx, 2, 99); });
  ASSERT_TRUE(again);
  // The cancel is signed with the same market and index; only the nonce and time fields can
  // change, yet the signatures must differ.
  EXPECT_NE(util::json::decode<TxText>(again->txInfo)->sig,
            util::json::decode<TxText>(cancel->txInfo)->sig);
}

// Each failing call reserves a nonce before its argument check fails. Reserving a nonce right
// after the failure must then cost one lookup and return the server's new value. For example, in
// the first round the server moves from 100 to 200, and the reservation returns 200, not 101.
TEST(Nonces, AFailedCheckAfterAReservationInvalidatesIt) {
  Fixture f;
  auto& s = *f.signer;
  struct Case {
    std::string name;
    std::function<asio::awaitable<util::Result<SignedOrderTx>>()> sign;
    std::string want;
  } cases[] = {
      {"modify index 0", [&] { return s.signModifyOrder(f.ctx, 2, 0, 10, 100); },
       "sign modify order: ClientOrderIndex should not be less than 1"},
      {"cancel index 0", [&] { return s.signCancelOrder(f.ctx, 2, 0); },
       "sign cancel order: OrderIndex should not be less than 281474976710656"},
      {"limit size 0", [&] { return s.signCreateOrder(f.ctx, 2, 5, 0, 100, false, false, false); },
       "sign create order: BaseAmount should not be less than 1"},
      {"market price 0", [&] { return s.signMarketOrder(f.ctx, 2, 5, 10, 0, false, false); },
       "sign market order: OrderPrice should not be less than 1"},
      {"market 255", [&] { return s.signMarketOrder(f.ctx, 255, 5, 10, 1, false, false); },
       "sign market order: MarketIndex is not valid"},
  };
  // Raised by 100 each round, so a value counted on locally can never be mistaken for a freshly
  // looked-up one.
  int64_t counter = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.exchange.setNextNonce(counter);
    // The counter is set and counts on: no lookup.
    ASSERT_TRUE(f.await([&] { return s.signCancelOrder(f.ctx, 2, 1); }));
    int lookups = f.exchange.lookups();
    auto r = f.await(c.sign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    counter += 100;
    f.exchange.setNextNonce(counter);
    EXPECT_EQ(f.await([&] { return s.reserveNonce(f.ctx); }).value(), counter);
    EXPECT_EQ(f.exchange.lookups(), lookups + 1);
  }
}

// 64 reservations race on the loop and must take 64 distinct, contiguous nonces from one lookup;
// starting at 10, they take 10 to 73.
TEST(Nonces, ConcurrentReservationsNeverShareOne) {
  Fixture f;
  constexpr int kTasks = 64;
  // The second start checks that a counter reset by invalidateNonce looks up again rather than
  // carrying on from 74.
  for (int64_t start : {10, 5000}) {
    f.exchange.setNextNonce(start);
    int lookups = f.exchange.lookups();
    std::mutex mu;
    std::vector<int64_t> got;
    std::latch done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      util::spawn(
          f.loop.executor(),
          [](Fixture& f, std::mutex& mu, std::vector<int64_t>& got,
             std::latch& done) -> asio::awaitable<void> {
            auto n = co_await f.signer->reserveNonce(f.ctx);
            {
              std::lock_guard lk(mu);
              // A failed reservation records -1, which would cut the distinct count or shift its
              // smallest value.
              got.push_back(n ? *n : -1);
            }
            done.count_down();
          }(f, mu, got, done),
          "reserve");
    }
    // The test thread blocks here, so the tasks can only finish if the loop runs them on another
    // thread.
    done.wait();
    std::set<int64_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), size_t{kTasks});
    EXPECT_EQ(*distinct.begin(), start);
    EXPECT_EQ(*distinct.rbegin(), start + kTasks - 1);
    EXPECT_EQ(f.exchange.lookups(), lookups + 1);
    // Clears the counter so the next round's first reservation must look up again.
    f.signer->invalidateNonce();
  }
}

TEST(Nonces, LookupFailuresAndItsURL) {
  // A path prefix and a query of the base are not kept for the signer's own lookups.
  Fixture f;
  // The second fixture points at the first fixture's server, adding a path prefix, a query and a
  // fragment to the base URL.
  Fixture prefixed("http://127.0.0.1:" + std::to_string(f.exchange.port()) + "/prefix/?x=1#frag");
  auto n = prefixed.await([&] { return prefixed.signer->reserveNonce(prefixed.ctx); });
  ASSERT_TRUE(n) << n.error().message();
  // So far only the prefixed signer has made a request, and its target carries the bare API path.
  ASSERT_EQ(f.exchange.requests().size(), 1u);
  EXPECT_EQ(f.exchange.requests()[0].target, "/api/v1/nextNonce?account_index=7&api_key_index=3");

  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, "boom\n", "reserve nonce: fetch nonce: boom"},  // a remote body is trimmed
      {200, R"({"code":21100,"message":"account not found"})",
       "reserve nonce: fetch nonce: account not found"},
      {200, R"({"code":200,"nonce":"5"})",
       "reserve nonce: fetch nonce: next nonce: key nonce has the wrong type"},
      {200, "<html>", ""},
      {200, R"({"code":200,"nonce":5)", ""},
  };
  // Each failure must leave the counter unset: the failing sign and the reservation after it each
  // count one lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    f.exchange.script("/api/v1/nextNonce", c.status, c.body);
    int lookups = f.exchange.lookups();
    auto r = f.await([&] { return f.signer->signCancelOrder(f.ctx, 1, 1); });
    ASSERT_FALSE(r);
    // For malformed JSON only the prefix is pinned, since the rest of the message comes from the
    // parser.
    if (c.want.empty()) {
      EXPECT_EQ(r.error().message().rfind("reserve nonce: fetch nonce: ", 0), 0u)
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Still unset: the next reservation asks again.
    (void)f.await([&] { return f.signer->reserveNonce(f.ctx); });
    EXPECT_EQ(f.exchange.lookups(), lookups + 2);
  }
  // None of these failures reaches the send path.
  EXPECT_EQ(f.exchange.requests("/api/v1/sendTx").size(), 0u);
}

// With no REST URL the signer is still created, but both nonce reservation and the key check fail
// at once with the configuration message.
TEST(Nonces, WithoutARestURLNoLookupIsTried) {
  config::Config cfg;
  cfg.lighterRestURL = "";
  config::AccountConfig acc{"a", 7, "", 3, kKey};
  auto s = exchange::createSigner(cfg, acc).value();
  net::testing::EventLoop loop;
  auto ctx = util::Context::background();
  auto r = loop.run(s->signCreateOrder(ctx, 1, 1, 1, 1, false, false, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "reserve nonce: fetch nonce: no lookup client: lighter_rest_url is not configured");
  auto check = loop.run(s->checkApiKey(ctx));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(),
            "api key check: no lookup client: lighter_rest_url is not configured");
}

// The token reads deadline:account:keyindex:signature. The deadline is 600 s past the current time
// in seconds, and the signature is 80 bytes as 160 lowercase hex digits, signed over the hash of
// the text before the third colon. Making a token sends no request.
TEST(AuthToken, DeadlineAccountKeyAndAVerifyingSignature) {
  Fixture f;
  auto nowS = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = nowS();
  auto token = f.signer->authToken().value();
  int64_t after = nowS();
  auto c1 = token.find(':'), c2 = token.find(':', c1 + 1), c3 = token.find(':', c2 + 1);
  ASSERT_NE(c3, std::string::npos);
  int64_t deadline = std::stoll(token.substr(0, c1));
  EXPECT_GE(deadline, before + 600);
  EXPECT_LE(deadline, after + 600);
  // The text from the first colon up to the third colon holds the account and key indexes.
  EXPECT_EQ(token.substr(c1, c3 - c1), ":7:3");
  std::string sigHex = token.substr(c3 + 1);
  ASSERT_EQ(sigHex.size(), 160u);
  EXPECT_EQ(sigHex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto sig = signing::hexDecode(sigHex).value();
  auto pub = signing::hexDecode(kPub).value();
  auto hash = signing::fp5::encode(signing::authHash(token.substr(0, c3)));
  EXPECT_TRUE(signing::verify(std::span<const uint8_t, 40>(pub.data(), 40), hash,
                              std::span<const uint8_t, 80>(sig.data(), 80)));
  EXPECT_EQ(f.exchange.requests().size(), 0u);
}

// A key mismatch triggers exactly one more lookup, and a second mismatch fails with both keys in
// the message. The comparison is case-sensitive and rejects a 0x prefix. A missing index, a bad
// status or an error code fails without retrying.
TEST(ApiKeyCheck, ComparesAndLooksUpOnceMore) {
  // 80 hex digits, the length of a 40-byte public key, so only its value differs from kPub.
  const std::string other(80, 'a');
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The doubled braces are fmt escapes for literal JSON braces; index picks the api_key_index the
  // response claims.
  auto keys = [](std::string pub, int index = 3) {
    return fmt::format(
        R"({{"code":200,"api_keys":[{{"account_index":7,"api_key_index":{},"nonce":15,"public_key":"{}","transaction_time":0}}]}})",
        index, pub);
  };
  struct Case {
    std::string name;
    std::vector<net::ServerResponse> answers;
    std::string want;  // empty: success
    // How many apikeys requests the check must make.
    size_t lookups;
  } cases[] = {
      {"match", {answer(200, keys(kPub))}, "", 1},
      {"mismatch then match", {answer(200, keys(other)), answer(200, keys(kPub))}, "", 2},
      {"mismatch twice",
       {answer(200, keys(other)), answer(200, keys(other))},
       "private key does not match the one on Lighter. ownPubKey: " + std::string(kPub) +
           " response: {AccountIndex:7 ApiKeyIndex:3 Nonce:15 PublicKey:" + other +
           " TransactionTime:0}",
       2},
      {"upper-case key is a mismatch",
       {answer(200, keys(upper(kPub))), answer(200, keys("0x" + std::string(kPub)))},
       "private key does not match the one on Lighter. ownPubKey: " + std::string(kPub) +
           " response: {AccountIndex:7 ApiKeyIndex:3 Nonce:15 PublicKey:0x" + kPub +
           " TransactionTime:0}",
       2},
      {"no key for the index",
       {answer(200, keys(kPub, 4))},
       "failed to get Api Keys. err: no api key returned for index 3",
       1},
      {"mismatch then no key",
       {answer(200, keys(other)), answer(200, R"({"code":200,"api_keys":[]})")},
       "failed to get Api Keys. err: no api key returned for index 3",
       2},
      {"status", {answer(503, "down")}, "failed to get Api Keys. err: down", 1},
      {"code",
       {answer(200, R"({"code":21100,"message":"account not found"})")},
       "failed to get Api Keys. err: account not found",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The counter is shared through a shared_ptr so every copy of the handler sees one sequence,
    // and it is atomic because the handler may run on another thread.
    auto served = std::make_shared<std::atomic<size_t>>(0);
    auto answers = c.answers;
    f.exchange.script("/api/v1/apikeys", [served, answers](const net::HttpRequest&) {
      size_t i = (*served)++;
      // Answers are served in order; any request past the scripted ones gets a 500.
      return i < answers.size() ? answers[i] : answer(500, "no more answers");
    });
    auto r = f.await([&] { return f.signer->checkApiKey(f.ctx); });
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    auto reqs = f.exchange.requests("/api/v1/apikeys");
    EXPECT_EQ(reqs.size(), c.lookups);
    // The apikeys query carries only the account index, never the key index.
    for (const auto& q : reqs) EXPECT_EQ(q.target, "/api/v1/apikeys?account_index=7");
  }
}
