// The exchange's stream, a frame at a time, through the client's own dispatch: book snapshots and
// deltas into the local books, market statistics, and account, order and user statistics
// messages on to the decoders their readers use.
//
// Each line of the input is one frame. Two clients read the same frames, one with the one-pass
// book reader and one with the document path only; their books, statistics and account queues
// must agree after every frame.

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "exchange/book.h"
#include "exchange/lighter_ws.h"
#include "fuzz_support.h"
#include "orders/account_msg.h"
#include "positions/account.h"
#include "positions/positions.h"
#include "util/json_record.h"
#include "util/log.h"

namespace {

// The markets and accounts the sample frames name, and one more of each that none does.
constexpr int kMarkets[] = {0, 1, 36, 39};
constexpr int64_t kAccounts[] = {225671, 1234, 516, 7};

struct Reader {
  std::shared_ptr<exchange::StreamClient> client;
  std::vector<std::shared_ptr<exchange::LocalBook>> books;
  std::vector<std::shared_ptr<exchange::MarketStatsState>> stats;
  std::vector<exchange::RawMessageQueue> accountQueues, statsQueues;

  Reader(const config::Config& cfg, bool onePass)
      : client(std::make_shared<exchange::StreamClient>(cfg)) {
    client->onePassBooks = onePass;
    for (int m : kMarkets) {
      books.push_back(std::make_shared<exchange::LocalBook>());
      client->subscribeOrderBook(m, books.back(),
                                 exchange::ChangeSignal(exchange::kChangeSignalCapacity));
      stats.push_back(std::make_shared<exchange::MarketStatsState>());
      client->subscribeMarketStats(m, stats.back());
    }
    for (int64_t a : kAccounts) {
      accountQueues.emplace_back(exchange::kAccountAllCapacity);
      statsQueues.emplace_back(exchange::kUserStatsCapacity);
      client->subscribeAccount(a, accountQueues.back());
      client->subscribeAccountOrders(a, accountQueues.back(), nullptr);
      client->subscribeUserStats(a, statsQueues.back());
    }
  }
};

void sameBooks(const Reader& a, const Reader& b) {
  for (size_t i = 0; i < a.books.size(); ++i) {
    const auto& x = *a.books[i];
    const auto& y = *b.books[i];
    fuzz::check(x.snapshot() == y.snapshot(), "book levels differ between the two readers");
    fuzz::check(x.lastOffset() == y.lastOffset(), "book offset differs between the two readers");
    fuzz::check(x.lastNonce() == y.lastNonce(), "book nonce differs between the two readers");
    auto [bid, ask] = x.bestBidAsk();
    auto [bid2, ask2] = y.bestBidAsk();
    fuzz::check(bid == bid2 && ask == ask2, "best prices differ between the two readers");
    auto [asks, bids] = x.snapshot();
    fuzz::check(asks.size() <= exchange::kMaxBookLevels && bids.size() <= exchange::kMaxBookLevels,
                "a book side holds more levels than its limit");
    (void)x.pricedSnapshot();
  }
  for (size_t i = 0; i < a.stats.size(); ++i) {
    const auto& x = *a.stats[i];
    const auto& y = *b.stats[i];
    fuzz::check(x.get() == y.get() || (x.get() != x.get() && y.get() != y.get()),
                "mark price differs between the two readers");
    (void)x.getFunding();
  }
}

// What an account's readers make of a message handed to them.
void readAccountMessage(const std::string& raw) {
  auto msg = util::json::decode<orders::AccountMsg>(raw);
  if (!msg || !msg->positions) return;
  for (const auto& [key, entry] : *msg->positions) {
    (void)positions::parseMarketKey(key);
    auto position = positions::decodeAccountPosition(entry);
    double size = 0;
    if (position) (void)exchange::parseFloat(position->position, size);
  }
}

void drain(Reader& a, Reader& b) {
  auto pair = [](exchange::RawMessageQueue& x, exchange::RawMessageQueue& y, bool stats) {
    for (;;) {
      auto m = x.try_take();
      auto n = y.try_take();
      fuzz::check(m.has_value() == n.has_value() && (!m || *m == *n),
                  "account messages differ between the two readers");
      if (!m) return;
      if (stats) {
        (void)positions::parseUserStats(*m);
      } else {
        readAccountMessage(*m);
      }
    }
  };
  for (size_t i = 0; i < a.accountQueues.size(); ++i) {
    pair(a.accountQueues[i], b.accountQueues[i], false);
    pair(a.statsQueues[i], b.statsQueues[i], true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::Config cfg;
  Reader onePass(cfg, true), document(cfg, false);
  for (std::string_view frame : fuzz::lines(fuzz::text(data, size))) {
    onePass.client->handleMessage(frame);
    document.client->handleMessage(frame);
    sameBooks(onePass, document);
    drain(onePass, document);
  }
  // The logger's thread frees the lines it wrote: waiting for it keeps an input's allocations
  // balanced, so libFuzzer does not take the lines in flight for leaks and search for them.
  util::flushLog();
  return 0;
}
