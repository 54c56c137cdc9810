// The REST client: what it sends, how every kind of answer comes back, and that every failed
// submission makes the next signing ask the exchange for its nonce again.

#include <gtest/gtest.h>

#include "scripted_exchange.h"
#include "standin_process.h"

using namespace exchange_test;
using exchange::QueryPairs;

// Each case scripts one kind of failed sendTx answer, makes sure the signer already holds a nonce,
// and places an order that must fail with the expected text. It then moves the exchange's next
// nonce on by 100 and checks that the next reservation returns exactly that value after exactly
// one more lookup. A nonce still cached after the failure would come back as the old count and
// cost no lookup.
TEST(Submission, EveryFailureInvalidatesTheNonce) {
  // 64 << 10 is 65536 bytes, so the 100 << 10 = 102400-byte body of the over-cap case is well past
  // it.
  Fixture f("", 64 << 10);
  // The never-answering case's stream waits on this context; it is cancelled after the loop so
  // that coroutine can finish.
  util::Context hang = util::Context::background().withCancel();
  struct Case {
    std::string name;
    std::function<net::ServerResponse()> answer;
    std::string want;  // exact, or a prefix when it ends in '*'
    // When set, the submission runs under a 300 ms timeout and must fail as deadline_exceeded
    // instead of hanging the test.
    bool deadline = false;
  } cases[] = {
      {"HTML 503",
       [] { return answer(503, "\n<html><body>Service Unavailable</body></html>\r\n"); },
       "sendTx HTTP 503: <html><body>Service Unavailable</body></html>"},
      {"invalid nonce",
       [] { return answer(400, testdata::sample("rest-sendTx-invalid_nonce.json")); },
       R"(sendTx HTTP 400: {"code":21104,"message":"invalid nonce"})"},
      {"rate limit",
       [] { return answer(429, testdata::sample("rest-error-too_many_requests.json")); },
       R"(sendTx HTTP 429: {"code":23000,"message":"Too Many Requests!"})"},
      {"rejected after 200",
       [] { return answer(200, R"({"code":21728,"message":"client order index exists"})"); },
       "sendTx rejected (code=21728): client order index exists"},
      {"garbage", [] { return answer(200, "not json at all"); }, "sendTx parse: *"},
      {"truncated", [] { return answer(200, R"({"code":200,"tx_hash":"0x)"); }, "sendTx parse: *"},
      {"empty", [] { return answer(200, ""); }, "sendTx parse: *"},
      {"wrong type", [] { return answer(200, R"({"code":"200","tx_hash":"0xabc"})"); },
       "sendTx parse: respSendTx: key code has the wrong type"},
      {"body over the client's cap", [] { return answer(200, std::string(100 << 10, ' ')); },
       "sendTx: *"},
      {"never answers",
       [hang] {
         // The body stream only waits on the hang context, so the client gets an answer whose body
         // never completes.
         net::ServerResponse r;
         r.stream = [hang](net::BodyWriter&) -> asio::awaitable<void> { co_await hang.wait(); };
         return r;
       },
       "sendTx: *", true},
  };
  // Each case gets a distinct value (100, 200, ...), so a reservation served from a stale counter
  // cannot pass for a fresh lookup.
  int64_t counter = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.exchange.setNextNonce(counter);
    // The handler captures the case by reference and builds a fresh answer for each request.
    f.exchange.script("/api/v1/sendTx", [&c](const net::HttpRequest&) { return c.answer(); });
    // This reservation guarantees a cached counter before the failing submission. Without it, the
    // lookup count afterwards could not tell invalidation from a first fetch.
    ASSERT_TRUE(f.await([&] { return f.signer->reserveNonce(f.ctx); }));  // counter set
    // The baseline is taken after the reservation, so only the lookup caused by the post-failure
    // reservation is counted.
    int lookups = f.exchange.lookups();
    util::Context ctx = c.deadline ? f.ctx.withTimeout(std::chrono::milliseconds(300)) : f.ctx;
    auto r = f.await([&] { return f.client->placeOrder(ctx, 1, 5, 10, 100, false, false, false); });
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // rfind(prefix, 0) == 0 means the message starts with the prefix, so "sendTx parse: *" accepts
    // any text after "sendTx parse: ".
    if (c.want.ends_with('*')) {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else {
      // Exact cases also fix the trimming: the HTML 503 body loses its leading newline and
      // trailing CRLF in the message.
      EXPECT_EQ(msg, c.want);
    }
    if (c.deadline) {
      EXPECT_TRUE(r.error().is(util::ErrorCode::deadline_exceeded)) << msg;
    }
    // The signed form contains "Sig" (see the form test), so no failure text may echo the signed
    // request.
    EXPECT_EQ(msg.find("Sig"), std::string::npos) << msg;
    counter += 100;
    f.exchange.setNextNonce(counter);
    // Getting exactly the new counter shows the reservation asked the exchange instead of counting
    // on from the old value.
    EXPECT_EQ(f.await([&] { return f.signer->reserveNonce(f.ctx); }).value(), counter);
    EXPECT_EQ(f.exchange.lookups(), lookups + 1);
  }
  hang.cancel();

  // A refused connection, and a base URL that does not parse.
  for (std::string base : {"http://127.0.0.1:1", "http://[::1"}) {
    SCOPED_TRACE(base);
    // This client shares the fixture's signer, so the nonce cache checked below is the same one
    // the first loop used.
    exchange::RestClient c(f.signer, base, &f.http);
    ASSERT_TRUE(f.await([&] { return f.signer->reserveNonce(f.ctx); }));
    int lookups = f.exchange.lookups();
    auto r = f.await([&] { return c.cancelOrder(f.ctx, 1, 5); });
    ASSERT_FALSE(r);
    // The parse error quotes the base already joined with "/" and the path, while a refused dial
    // yields only the "sendTx: " prefix.
    EXPECT_EQ(
        r.error().message().rfind(
            base == "http://[::1" ? "build sendTx request: parse \"http://[::1/" : "sendTx: ", 0),
        0u)
        << r.error().message();
    (void)f.await([&] { return f.signer->reserveNonce(f.ctx); });
    // Even a submission that never reached the exchange drops the cached nonce.
    EXPECT_EQ(f.exchange.lookups(), lookups + 1);
  }
}

// Bases with zero, one and three trailing slashes must all post to exactly /api/v1/sendTx. For
// each, four submissions are made and the urlencoded form is checked byte by byte.
TEST(Submission, FormBytesAndArgumentOrder) {
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    // A fresh fixture per suffix resets the request log and the lookup count.
    Fixture f;
    exchange::RestClient c(f.signer, f.exchange.url() + suffix, &f.http);
    auto placed =
        f.await([&] { return c.placeOrder(f.ctx, 2, 99, 1500, 405000, true, false, true); });
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(*placed, "0xabc");
    auto market = f.await([&] { return c.placeMarketOrder(f.ctx, 2, 100, 1500, 1, true, true); });
    ASSERT_TRUE(market) << market.error().message();
    // Price first, size second: the signed transaction must not swap them.
    auto amended = f.await([&] { return c.amendOrder(f.ctx, 2, 99, 406000, 1600); });
    ASSERT_TRUE(amended) << amended.error().message();
    auto cancelled = f.await([&] { return c.cancelOrder(f.ctx, 2, 99); });
    ASSERT_TRUE(cancelled) << cancelled.error().message();

    // Requests come back in call order, so index i matches wants[i].
    auto reqs = f.exchange.requests("/api/v1/sendTx");
    ASSERT_EQ(reqs.size(), 4u);
    // Each entry holds the expected tx_type and the leading keys of the decoded tx_info: placed
    // and market orders share type 14, amend is 17, cancel 15. Traced from the first call, market
    // 2, cloid 99, amount 1500, price 405000 and a first flag of true give IsAsk 1. The amend's
    // 406000 and 1600 land as Price and BaseAmount, and AccountIndex 7 and ApiKeyIndex 3 come from
    // the fixture's signer.
    struct Want {
      std::string type, infoPrefix;
    } wants[] = {
        {"14",
         R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"ClientOrderIndex":99,"BaseAmount":1500,"Price":405000,"IsAsk":1,"Type":0,"TimeInForce":2,)"},
        {"14",
         R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"ClientOrderIndex":100,"BaseAmount":1500,"Price":1,"IsAsk":1,"Type":1,"TimeInForce":0,"ReduceOnly":1,)"},
        {"17",
         R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"Index":99,"BaseAmount":1600,"Price":406000,)"},
        {"15", R"({"AccountIndex":7,"ApiKeyIndex":3,"MarketIndex":2,"Index":99,"ExpiredAt":)"},
    };
    for (size_t i = 0; i < 4; ++i) {
      const auto& r = reqs[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/v1/sendTx");
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      // This is percent-encoding of {"AccountIndex":7,"ApiKeyIndex":3, (%7B is '{', %22 is '"',
      // %3A is ':' and %2C is ','), and tx_info must come first.
      EXPECT_EQ(r.body.rfind("tx_info=%7B%22AccountIndex%22%3A7%2C%22ApiKeyIndex%22%3A3%2C", 0), 0u)
          << r.body;
      EXPECT_TRUE(r.body.ends_with("&tx_type=" + wants[i].type)) << r.body;
      QueryPairs form = exchange::parseQuery(r.body);
      ASSERT_EQ(form.size(), 2u);
      EXPECT_EQ(form[0].first, "tx_info");
      EXPECT_EQ(form[0].second.rfind(wants[i].infoPrefix, 0), 0u) << form[0].second;
      // '+' and '/' of the Base64 signature and '=' of its padding travel escaped.
      auto from = r.body.find("Sig"), to = r.body.find("&tx_type=");
      ASSERT_LT(from, to);
      EXPECT_EQ(r.body.substr(from, to - from).find_first_of("+/="), std::string::npos);
      // At least one %3D shows the padding was present and escaped, not dropped.
      EXPECT_NE(r.body.substr(from, to - from).find("%3D"), std::string::npos);
      EXPECT_EQ(r.header("Authorization"), "");
    }
    // One nonce lookup for the four.
    EXPECT_EQ(f.exchange.lookups(), 1);
  }
}

// "", "/" and "//" collapse to no prefix, while "/base/" keeps "/base". Only the order lists are
// scripted; the account and limits results are discarded because only the outgoing requests are
// checked.
TEST(Reads, URLsQueriesAndAuthorization) {
  struct Case {
    std::string suffix, prefix;
  } cases[] = {{"", ""}, {"/", ""}, {"//", ""}, {"/base/", "/base"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    Fixture f;
    // The lists are scripted under both prefixes, so whichever path the client builds gets an
    // answer.
    f.exchange.script("/api/v1/accountActiveOrders", 200, R"({"code":200,"orders":[]})");
    f.exchange.script("/api/v1/accountInactiveOrders", 200, R"({"code":200,"orders":[]})");
    f.exchange.script("/base/api/v1/accountActiveOrders", 200, R"({"code":200,"orders":[]})");
    f.exchange.script("/base/api/v1/accountInactiveOrders", 200, R"({"code":200,"orders":[]})");
    exchange::RestClient cl(f.signer, f.exchange.url() + c.suffix, &f.http);
    // This looks up account 7, market 2, cloid 5. Both lists are empty, so the search reads active
    // then inactive and finds nothing.
    auto found = f.await([&] { return cl.queryOrderByCloid(f.ctx, 7, 2, 5); });
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
    (void)f.await([&] { return cl.fetchSignedPositionSize(f.ctx, 7, 2); });
    (void)f.await([&] { return cl.fetchAccountFeeRate(f.ctx, 7, "tok"); });
    auto reqs = f.exchange.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // Query keys come out sorted, with the limit fixed at 100.
    EXPECT_EQ(reqs[0].target,
              c.prefix + "/api/v1/accountActiveOrders?account_index=7&limit=100&market_id=2");
    EXPECT_EQ(reqs[1].target,
              c.prefix + "/api/v1/accountInactiveOrders?account_index=7&limit=100&market_id=2");
    EXPECT_EQ(reqs[2].target, c.prefix + "/api/v1/account?by=index&value=7");
    EXPECT_EQ(reqs[3].target, c.prefix + "/api/v1/accountLimits?account_index=7");
    // One fresh token serves both lists; the account read carries none.
    EXPECT_EQ(reqs[0].header("Authorization").rfind(":7:3:"), 10u);
    // Both lists carry the same token, so one is made per lookup, not per request.
    EXPECT_EQ(reqs[0].header("Authorization"), reqs[1].header("Authorization"));
    for (const auto& [name, value] : reqs[2].headers) EXPECT_NE(name, "Authorization");
    // The fee read passes the caller's token through unchanged.
    EXPECT_EQ(reqs[3].header("Authorization"), "tok");
    for (const auto& r : reqs) EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(f.exchange.lookups(), 0);
  }

  // A query of the base stays beside the added keys, all sorted.
  EXPECT_EQ(exchange::restURLWithQuery("https://h/x?z=1&a=2/", "/api/v1/account",
                                       {{"value", "7"}, {"by", "index"}})
                .value(),
            "https://h/x?a=2%2Fapi%2Fv1%2Faccount&by=index&value=7&z=1");
  // The previous check shows that the path is appended to the whole base. With a query in the
  // base, the path lands escaped in the last value (a=2/ becomes a=2%2Fapi%2Fv1%2Faccount) and all
  // keys are re-sorted. Here an added key replaces a base key of the same name: value=1 gives way
  // to value=7.
  EXPECT_EQ(exchange::restURLWithQuery("https://h/?value=1", "", {{"value", "7"}, {"by", "index"}})
                .value(),
            "https://h/?by=index&value=7");
  auto bad = exchange::restURLWithQuery("http://[::1", "/api/v1/account", {});
  ASSERT_FALSE(bad);
  // The error quotes the joined string, so joining happens before parsing.
  EXPECT_EQ(bad.error().message().rfind(R"(parse "http://[::1/api/v1/account": )", 0), 0u);
}

TEST(Reads, AnswersAndErrorRows) {
  Fixture f;
  auto& c = *f.client;
  auto orders = [](std::string list) { return R"({"code":200,"orders":[)" + list + "]}"; };
  auto order = [](int cloid, std::string status) {
    return fmt::format(
        R"({{"client_order_index":{},"status":"{}","initial_base_amount":"1.0","filled_base_amount":"0.5","price":"10.5"}})",
        cloid, status);
  };
  using Active = std::string;
  // Each case gives the scripted answers for both lists, the expected outcome and the number of
  // list reads. The active list is read first; a hit or a failure there ends the lookup after one
  // request.
  struct LookupCase {
    std::string name;
    int activeStatus;
    Active active;
    int inactiveStatus;
    std::string inactive;
    std::optional<std::string> wantStatus;
    std::string wantError;
    size_t requests;
  } lookups[] = {
      {"in both lists", 200, orders(order(4, "x") + "," + order(5, "open")), 200,
       orders(order(5, "filled")), "open", "", 1},
      {"inactive only", 200, orders(order(4, "open")), 200, orders(order(5, "canceled")),
       "canceled", "", 2},
      {"neither", 200, orders(order(4, "open")), 200, orders(""), std::nullopt, "", 2},
      {"active list fails", 401, testdata::sample("rest-accountActiveOrders-auth_required.json"),
       200, orders(""), std::nullopt,
       R"(/api/v1/accountActiveOrders: HTTP 401: {"code":20001,"message":"invalid param : auth query param and Authorization header are empty"})",
       1},
      {"inactive list fails", 200, orders(""), 500, " boom \n", std::nullopt,
       "/api/v1/accountInactiveOrders: HTTP 500: boom", 2},
      {"wrong type", 200, R"({"orders":[{"client_order_index":"5"}]})", 200, orders(""),
       std::nullopt,
       "/api/v1/accountActiveOrders: restOrdersResp: key orders[0].client_order_index has the "
       "wrong type",
       1},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    f.exchange.clearRequests();
    f.exchange.script("/api/v1/accountActiveOrders", l.activeStatus, l.active);
    f.exchange.script("/api/v1/accountInactiveOrders", l.inactiveStatus, l.inactive);
    auto r = f.await([&] { return c.queryOrderByCloid(f.ctx, 7, 2, 5); });
    // "in both lists" stops after one request: the active entry's "open" wins over the inactive
    // "filled".
    EXPECT_EQ(f.exchange.requests().size(), l.requests);
    if (!l.wantError.empty()) {
      ASSERT_FALSE(r);
      // List failures read "<path>: HTTP <status>: <body>" with the body trimmed, so " boom \n"
      // shows as "boom".
      EXPECT_EQ(r.error().message(), l.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->has_value(), l.wantStatus.has_value());
    if (*r) {
      // A found order keeps its amounts as text, exactly as the order helper wrote them.
      EXPECT_EQ(**r, (exchange::RestOrder{5, *l.wantStatus, "1.0", "0.5", "10.5"}));
    }
  }

  struct PositionCase {
    std::string name;
    int status;
    std::string body;
    // This is the signed size for market 2. In "short", the first market-2 entry has sign -1 and
    // position "2.5", and a later one has sign 1 and "7". The result is -2.5, not 7 or 4.5, so the
    // first entry decides; a market with no entry gives 0.
    double want;
    std::string wantError;  // a prefix when it ends in '*'
  } positions[] = {
      {"short", 200,
       R"({"code":200,"accounts":[{"positions":[{"market_id":1,"sign":1,"position":"9"},{"market_id":2,"sign":-1,"position":"2.5"},{"market_id":2,"sign":1,"position":"7"}]}]})",
       -2.5, ""},
      {"no position in the market", 200,
       R"({"code":200,"accounts":[{"positions":[{"market_id":1,"sign":1,"position":"9"}]}]})", 0,
       ""},
      {"sample", 200, testdata::sample("rest-account.json"), 0, ""},
      {"no account", 200, R"({"code":200,"accounts":[]})", 0, "account index 7 not found"},
      {"not a number", 200,
       R"({"accounts":[{"positions":[{"market_id":2,"sign":1,"position":"2.5x"}]}]})", 0,
       R"(parse position "2.5x": invalid syntax)"},
      {"HTML 503", 503, "<html>down</html>\n", 0, "HTTP 503: <html>down</html>"},
      {"garbage", 200, "}{", 0, "*"},
      {"wrong type", 200, R"({"accounts":[{"positions":[{"market_id":70000}]}]})", 0,
       "restAccountResp: key accounts[0].positions[0].market_id *"},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.name);
    f.exchange.script("/api/v1/account", p.status, p.body);
    auto r = f.await([&] { return c.fetchSignedPositionSize(f.ctx, 7, 2); });
    if (p.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, p.want);
    } else if (p.wantError.ends_with('*')) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind(p.wantError.substr(0, p.wantError.size() - 1), 0), 0u)
          << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), p.wantError);
    }
  }

  // Fee tier: the live sample, a refused token, and the tier table.
  f.exchange.script("/api/v1/accountLimits", 200, testdata::sample("rest-accountLimits-ok.json"));
  auto fee = f.await([&] { return c.fetchAccountFeeRate(f.ctx, 7, "tok"); });
  ASSERT_TRUE(fee) << fee.error().message();
  EXPECT_EQ(fee->rate, 0);
  EXPECT_EQ(fee->tier, "standard");
  EXPECT_TRUE(fee->known);
  // This failure reads "HTTP 401: <body>" with no path in front, unlike the order-list errors.
  f.exchange.script("/api/v1/accountLimits", 401,
                    testdata::sample("rest-accountLimits-invalid_deadline.json"));
  fee = f.await([&] { return c.fetchAccountFeeRate(f.ctx, 7, "tok"); });
  ASSERT_FALSE(fee);
  EXPECT_EQ(fee.error().message(),
            R"(HTTP 401: {"code":20013,"message":"invalid auth: invalid deadline"})");
  // Tier words map to rates case-sensitively. "std" and "standard" give 0 and known, and "plus"
  // gives 0.00005, while "Plus", an empty word or an unlisted one give rate 0 with known false.
  // The word itself is echoed back every time.
  struct Tier {
    std::string word;
    double rate;
    bool known;
  } tiers[] = {{"std", 0, true},   {"standard", 0, true}, {"plus", 0.00005, true},
               {"Plus", 0, false}, {"", 0, false},        {"premium", 0, false}};
  for (const auto& t : tiers) {
    f.exchange.script("/api/v1/accountLimits", 200,
                      R"({"code":200,"user_tier":")" + t.word + R"("})");
    fee = f.await([&] { return c.fetchAccountFeeRate(f.ctx, 7, "tok"); });
    ASSERT_TRUE(fee) << t.word;
    EXPECT_EQ(fee->rate, t.rate) << t.word;
    EXPECT_EQ(fee->known, t.known) << t.word;
    EXPECT_EQ(fee->tier, t.word);
  }

  // A stopped caller ends a read at once; reads never touch the nonce.
  auto stopped = f.ctx.withCancel();
  stopped.cancel();
  // Because the context is cancelled before the call, the read fails as canceled.
  auto none = f.await([&] { return c.fetchSignedPositionSize(stopped, 7, 2); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(util::ErrorCode::canceled)) << none.error().message();
  // No read in this test, including the positions, fee and order lookups above, asked for a nonce.
  EXPECT_EQ(f.exchange.lookups(), 0);
}

// Recorded answers are decoded straight into the response types, without the client.
TEST(Answers, SamplesDecode) {
  auto ok =
      util::json::decode<exchange::SendTxResp>(testdata::sample("rest-sendTx-ok.json")).value();
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.txHash,
            "e38dd4f2150419f1b407d1aaa4d494c71ac4cb0d1c1735fa54408b1b1275bf3357c853b0a9b826af");
  EXPECT_EQ(ok.predictedExecutionTimeMs, 1785431671831);
  auto quota =
      util::json::decode<exchange::SendTxResp>(testdata::sample("rest-sendTx-ok-quota.json"))
          .value();
  EXPECT_EQ(quota.message, "");  // null
  EXPECT_EQ(quota.volumeQuotaRemaining, 123);
  auto rejected =
      util::json::decode<exchange::SendTxResp>(testdata::sample("rest-sendTx-invalid_nonce.json"))
          .value();
  EXPECT_EQ(rejected.code, 21104);
  EXPECT_EQ(rejected.message, "invalid nonce");

  auto one = util::json::decode<exchange::RestOrdersResp>(
                 testdata::sample("rest-accountActiveOrders-one.json"))
                 .value();
  ASSERT_EQ(one.orders.size(), 1u);
  // RestOrder's field order is cloid, status, initial, filled, price, and amounts stay text with
  // their trailing zeros.
  EXPECT_EQ(one.orders[0],
            (exchange::RestOrder{178554256601, "open", "0.00100", "0.00000", "56608.2"}));
  auto empty = util::json::decode<exchange::RestOrdersResp>(
                   testdata::sample("rest-accountActiveOrders-empty.json"))
                   .value();
  EXPECT_TRUE(empty.orders.empty());
  auto paged =
      util::json::decode<exchange::RestOrdersResp>(testdata::sample("rest-orders.json")).value();
  ASSERT_EQ(paged.orders.size(), 1u);
  EXPECT_EQ(paged.orders[0].clientOrderIndex, 42);

  auto account =
      util::json::decode<exchange::RestAccountResp>(testdata::sample("rest-account.json")).value();
  ASSERT_EQ(account.accounts.size(), 1u);
  ASSERT_EQ(account.accounts[0].positions.size(), 1u);
  EXPECT_EQ(account.accounts[0].positions[0].marketID, 1);
  EXPECT_EQ(account.accounts[0].positions[0].sign, 1);
  EXPECT_EQ(account.accounts[0].positions[0].position, "0.00000");

  auto limits = util::json::decode<exchange::RestAccountLimitsResp>(
                    testdata::sample("rest-accountLimits-ok.json"))
                    .value();
  EXPECT_EQ(limits.userTier, "standard");
  EXPECT_EQ(limits.userTierName, "standard");

  auto keys =
      util::json::decode<exchange::ApiKeysResp>(testdata::sample("rest-apikeys.json")).value();
  ASSERT_EQ(keys.apiKeys.size(), 1u);
  EXPECT_EQ(keys.apiKeys[0].apiKeyIndex, 4);
  // The public key is kept as an 80-character string.
  EXPECT_EQ(keys.apiKeys[0].publicKey.size(), 80u);
  auto nonce =
      util::json::decode<exchange::NextNonceResp>(testdata::sample("rest-nextNonce.json")).value();
  EXPECT_EQ(nonce.nonce, 1234567890);
}

// An external simulator runs with chain 304, market 0 (price decimals 2, mid 2000.00) and account
// 7 holding API key 3 with kPub and nonce 1. The test checks the key, then places, amends and
// cancels one order against it.
TEST(StandIn, AcceptsWhatTheSignerSigns) {
  StandIn sim("exchangesim", {},
              fmt::format(R"(chain_id: 304
markets:
  - {{market_index: 0, symbol: ETH, size_decimals: 4, price_decimals: 2, mid_price: "2000.00"}}
accounts:
  - account_index: 7
    collateral: 1000000000
    api_keys:
      - {{api_key_index: 3, public_key: "{}", nonce: 1}}
)",
                          kPub));
  ASSERT_TRUE(sim.started()) << sim.process().stderrText();
  Fixture f(sim.url());
  auto check = f.await([&] { return f.signer->checkApiKey(f.ctx); });
  EXPECT_TRUE(check) << check.error().message();
  // A resting bid far below the market, then its modification and cancellation: each admitted
  // with the nonce the signer counted on.
  auto placed =
      f.await([&] { return f.client->placeOrder(f.ctx, 0, 11, 100, 100000, false, false, true); });
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_FALSE(placed->empty());
  // Price 100100 comes before size 200, in the same price-before-size order as the amend in the
  // form test.
  auto amended = f.await([&] { return f.client->amendOrder(f.ctx, 0, 11, 100100, 200); });
  EXPECT_TRUE(amended) << amended.error().message();
  auto cancelled = f.await([&] { return f.client->cancelOrder(f.ctx, 0, 11); });
  EXPECT_TRUE(cancelled) << cancelled.error().message();
}
