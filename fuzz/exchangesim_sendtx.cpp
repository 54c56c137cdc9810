// The stand-in exchange's sendTx endpoint: the urlencoded form, the transaction's decoding, its
// field and signature checks and, for transactions that carry a good signature, admission.
//
// An input whose first byte is even is the request body as it comes. Otherwise the rest of the
// input chooses up to four transactions, which are signed with the key the stand-in knows and
// sent one after the other to a fresh stand-in; the answer is always a JSON object.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config.h"
#include "exchange/lighter_client.h"
#include "fuzz_support.h"
#include "signing/signer.h"
#include "sim.h"
#include "util/json.h"

namespace {

namespace asio = boost::asio;

constexpr int64_t kAccount = 1001;
constexpr uint8_t kApiKey = 3;

const signing::PrivateKey& key() {
  static const signing::PrivateKey k = [] {
    auto parsed = signing::PrivateKey::parse(std::string(78, '0') + "2a");
    if (!parsed) fuzz::fail("the fuzzing key does not parse");
    return *parsed;
  }();
  return k;
}

exchangesim::SimConfig simConfig() {
  exchangesim::SimConfig c = exchangesim::defaultConfig();
  c.seed = 1;
  c.orderCaps = true;
  c.accounts.front().apiKeys = {exchangesim::ApiKeyConfig{kApiKey, key().publicKeyHex(), 1}};
  return c;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void send(asio::io_context& io, exchangesim::Sim& sim, std::string body) {
  net::HttpRequest req;
  req.method = "POST";
  req.target = "/api/v1/sendTx";
  req.remote = "127.0.0.1:40000";
  req.body = std::move(body);
  net::ServerResponse resp;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { resp = co_await sim.serveSendTx(std::move(req)); },
      asio::detached);
  io.restart();
  io.run();
  fuzz::check(resp.status >= 200 && resp.status < 600, "an answer without a status");
  auto parsed = util::json::parse(resp.body);
  fuzz::check(parsed && parsed->is_object(), "an answer that is not a JSON object");
}

// One transaction of the fuzzer's choosing, signed; empty when the signer refuses its fields.
std::string signedForm(FuzzedDataProvider& in, int64_t& nonce) {
  signing::TxHeader h;
  h.chainID = 304;
  h.accountIndex = in.ConsumeBool() ? kAccount : in.ConsumeIntegral<int64_t>();
  h.apiKeyIndex = kApiKey;
  h.nonce = in.ConsumeBool() ? nonce : in.ConsumeIntegralInRange<int64_t>(0, 8);
  h.expiredAt =
      nowMs() +
      (in.ConsumeBool() ? 599'000 : in.ConsumeIntegralInRange<int64_t>(-1'000'000, 1'000'000));
  const int16_t market = in.ConsumeIntegralInRange<int16_t>(0, 3);
  util::Result<signing::SignedTx> tx = util::fail("none");
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      signing::CreateOrder o;
      o.marketIndex = market;
      o.clientOrderIndex = in.ConsumeIntegralInRange<int64_t>(0, 4);
      o.baseAmount = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40);
      o.price = in.ConsumeIntegral<uint32_t>();
      o.isAsk = in.ConsumeBool();
      o.type = in.ConsumeIntegralInRange<uint8_t>(0, 2);
      o.timeInForce = in.ConsumeIntegralInRange<uint8_t>(0, 2);
      o.reduceOnly = in.ConsumeBool();
      o.orderExpiry = o.type == signing::kOrderTypeMarket ? 0 : nowMs() + 3'600'000;
      tx = signing::signTx(key(), h, o);
      break;
    }
    case 1:
      tx = signing::signTx(key(), h,
                           signing::CancelOrder{market, in.ConsumeIntegralInRange<int64_t>(0, 4)});
      break;
    default:
      tx = signing::signTx(
          key(), h,
          signing::ModifyOrder{market, in.ConsumeIntegralInRange<int64_t>(0, 4),
                               in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 40),
                               in.ConsumeIntegral<uint32_t>(), 0});
      break;
  }
  if (!tx) return {};
  ++nonce;
  return exchange::encodeQuery(
      {{"tx_info", tx->txInfo}, {"tx_type", std::to_string(static_cast<int>(tx->txType))}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    static exchangesim::Sim sim(simConfig());
    send(io, sim, std::string(fuzz::text(data + 1, size - 1)));
    return 0;
  }
  exchangesim::Sim sim(simConfig());
  FuzzedDataProvider in(data + 1, size - 1);
  int64_t nonce = 1;
  for (int i = 0; i < 4 && in.remaining_bytes() > 0; ++i) {
    std::string form = signedForm(in, nonce);
    if (!form.empty()) send(io, sim, std::move(form));
  }
  return 0;
}
