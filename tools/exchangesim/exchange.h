#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "records.h"
#include "signing/signer.h"

namespace exchangesim {

inline constexpr int64_t kMakerAccount = 281474976710654;  // the pool that makes the book
inline constexpr int64_t kClientIndexLimit = int64_t{1} << 48;

// An HTTP answer: status and JSON body.
struct Answer {
  int status = 200;
  std::string body;
};

// The changed levels of one book, ready for a frame; `asks`/`bids` are JSON arrays.
struct BookPayload {
  int market = 0;
  bool snapshot = false;
  std::string asks, bids;
  uint64_t nonce = 0, beginNonce = 0;
  int64_t lastUpdatedUs = 0, timestampMs = 0;
};
std::string bookFrame(const BookPayload& p, int64_t offset);

// What a sendTx fault does to the next answers.
enum class TxFault { none, html503, notJson, reject, delay, close };

// The exchange's state: markets with a synthetic maker, accounts, keys and nonces, orders,
// positions and balances. Not thread-safe: the caller holds one lock around every call but
// check().
// Frames for the account and public channels go to `publish` (inbound channel name, frame).
class Exchange {
 public:
  using Publish = std::function<void(const std::string& channel, const std::string& frame)>;

  Exchange(SimConfig cfg, Publish publish);

  const SimConfig& config() const { return cfg_; }
  bool hasMarket(int m) const { return markets_.count(m) != 0; }
  bool hasAccount(int64_t a) const { return accounts_.count(a) != 0; }

  // ---- Transactions
  // Admission in two steps. check(): decoding, the transaction's own checks, account, key and
  // signature; it reads only what never changes once built (accounts and their public keys), so
  // it runs without the lock, in parallel. admit(): nonce, expiry, market, client index and
  // caps, under the lock. On success the transaction waits for its speed bump; runDue executes
  // what is due.
  struct Checked;
  std::optional<Answer> check(std::string_view txType, std::string_view txInfo, Checked& out) const;
  Answer admit(Checked c, int64_t nowMs);
  void runDue(int64_t nowMs);

  // The REST request budget (when the config turns it on): a refusal when a request to
  // `endpoint` (the name after /api/v1/) would overspend the rolling minute of the L1 address
  // of `account`, or of the client's IP when the request names no known account. Refused
  // requests cost nothing.
  std::optional<Answer> throttle(std::string_view endpoint, std::optional<int64_t> account,
                                 std::string_view ip, int64_t nowMs);

  // ---- Reads (query parameters by name)
  using Query = std::map<std::string, std::string>;
  Answer nextNonce(const Query& q) const;
  Answer apiKeys(const Query& q) const;
  Answer account(const Query& q, int64_t nowMs) const;
  Answer activeOrders(const Query& q, const std::string& token, int64_t nowMs) const;
  Answer inactiveOrders(const Query& q, const std::string& token, int64_t nowMs) const;
  Answer accountLimits(const Query& q, const std::string& token, int64_t nowMs) const;

  // An auth token for `account`: empty when good, else the error code and message.
  struct TokenError {
    int code = 0;
    std::string message;
  };
  std::optional<TokenError> checkToken(std::string_view token, int64_t account,
                                       int64_t nowMs) const;

  // ---- Stream snapshots (the `subscribed/...` frame of an inbound channel name)
  BookPayload bookSnapshot(int market, int64_t nowUs) const;
  std::string marketStatsFrame(std::optional<int> market, bool snapshot, int64_t nowMs) const;
  std::string tradeSnapshot(int market) const;
  std::string accountAllSnapshot(int64_t account, int64_t nowMs) const;
  std::string accountOrdersSnapshot(int64_t account, int64_t nowMs) const;
  std::string userStatsFrame(int64_t account, bool snapshot, int64_t nowMs) const;

  // ---- The maker: one step of every market. Returns each market's book delta (markets
  // without a change are left out) and publishes statistics and fills.
  std::vector<BookPayload> makerStep(int64_t nowUs);
  // Book changes made by orders since the last step (also included in makerStep).
  void breakChain(int market) { markets_.at(market).breakChain = true; }

  // ---- Control
  bool moveMid(int market, int64_t mid);
  // Fills a resting order against the maker; size 0 fills what remains. Error text or empty.
  std::string fillOrder(int64_t account, std::optional<int64_t> orderIndex,
                        std::optional<int64_t> clientIndex, int64_t size, int64_t nowMs);
  // Cancels a resting order as the exchange itself would (expiry, a self-trade, margin), with
  // `status` one of the exchange's "canceled…" texts. Error text or empty.
  std::string cancelOrder(int64_t account, std::optional<int64_t> orderIndex,
                          std::optional<int64_t> clientIndex, std::string status, int64_t nowMs);
  std::string dumpState(int64_t nowMs) const;

 private:
  struct Market {
    MarketConfig cfg;
    int64_t mid = 0, spacing = 1;
    std::map<int64_t, int64_t> makerAsks, makerBids;    // price -> size
    std::map<int64_t, std::deque<int64_t>> asks, bids;  // price -> resting order indexes
    std::map<int64_t, int64_t> shownAsks, shownBids;    // as last published
    uint64_t nonce = 0;
    bool breakChain = false;
    int64_t lastUpdatedUs = 0, lastTradePrice = 0;
    int64_t tradeNonce = 0;
    std::deque<std::string> recentTrades;  // encoded, newest last
    __int128 dailyBase = 0, dailyQuote = 0;
    int64_t dayOpen = 0, dayHigh = 0, dayLow = 0;
    int64_t openInterest = 0;  // size units, long side
  };
  struct Order {
    int64_t index = 0, clientIndex = 0, account = 0;
    int market = 0;
    int64_t initial = 0, remaining = 0, filled = 0;
    __int128 filledQuote = 0;  // price x size units
    int64_t price = 0;
    bool isAsk = false, reduceOnly = false;
    int type = 0, tif = 1;
    int64_t expiry = 0;
    std::string status = "open";
    int64_t createdS = 0, updatedS = 0, txTimeUs = 0, seq = 0, nonce = 0;
  };
  struct Position {
    int64_t size = 0;       // signed, size units
    __int128 entry = 0;     // price x size units of the open size
    __int128 realized = 0;  // price x size units
  };
  struct Key {
    signing::PublicKey pub{};
    std::string hex;
    int64_t nextNonce = 1;
  };
  struct Account {
    AccountConfig cfg;
    int64_t takerFee = 0, makerFee = 0;
    __int128 collateral = 0;  // micro-USDC
    std::map<int, Key> keys;
    std::map<int, Position> positions;
    std::vector<int64_t> finished;  // terminal orders, oldest first
    int64_t trades = 0;
    double volume = 0;
  };
  struct Pending {
    int64_t dueMs = 0, seq = 0;
    int txType = 0;
    std::string hash;
    int64_t account = 0, expiredAt = 0;
    int market = 0;
    // create
    int64_t clientIndex = 0, base = 0, price = 0, expiry = 0;
    bool isAsk = false, reduceOnly = false;
    int type = 0, tif = 0;
    // cancel / modify
    int64_t index = 0;
  };

  Answer reject(int code, std::string message) const;
  std::optional<Answer> checkKey(int64_t account, int64_t key, const signing::TxElements& elements,
                                 std::string_view sig, std::string& hash) const;
  std::optional<Answer> tokenAnswer(const Query& q, const std::string& token, int64_t nowMs,
                                    int64_t& account) const;
  Order* findOrder(int64_t account, int market, int64_t index);
  bool pendingCreate(int64_t account, int64_t clientIndex) const;
  std::optional<Answer> checkCaps(const Pending& p) const;

  void execute(const Pending& p, int64_t nowMs);
  void executeCreate(const Pending& p, int64_t nowMs);
  // Takes liquidity for `o` up to its price; returns whether anything was filled.
  void match(Order& o, int64_t nowMs, const std::string& txHash);
  void trade(Market& m, Order* maker, int64_t makerAccount, Order& taker, int64_t price,
             int64_t size, bool makerIsAsk, int64_t nowMs, const std::string& txHash);
  void rest(Order& o);
  void unrest(const Order& o);
  void finish(Order& o, std::string status, int64_t nowMs);
  void fillAgainstMaker(Order& o, int64_t size, int64_t nowMs);
  void applyFill(Account& a, Market& m, int64_t signedSize, int64_t price, int64_t feeMicro,
                 std::string& sizeBefore, std::string& entryBefore, bool& signChanged);

  void publishOrder(const Order& o, int64_t nowMs);
  void publishPositions(int64_t account, int market, int64_t nowMs);
  void publishStats(int64_t account, int64_t nowMs);
  // A trade (its encoded record) on the public channel.
  void publishTrade(const Market& m, const std::string& trade);
  // An account_all update holding one market's position or one trade (encoded records; the
  // empty one is left out).
  void publishAccountAll(int64_t account, int market, std::string_view position,
                         std::string_view trade);

  OrderRec orderRec(const Order& o, bool snapshot) const;
  PositionRec positionRec(const Account& a, int market) const;
  UserStatsRec userStats(const Account& a) const;
  MarketStatsRec marketStats(const Market& m, int64_t nowMs) const;
  std::map<int64_t, int64_t> shown(const Market& m, bool asks) const;
  std::string levelsJson(const Market& m, const std::map<int64_t, int64_t>& levels) const;
  void refreshMaker(Market& m);
  std::map<int64_t, int64_t> reshow(Market& m, bool asks);
  int64_t levelSize(const Market& m);

  SimConfig cfg_;
  Publish publish_;
  std::mt19937_64 rng_;
  std::map<int, Market> markets_;
  std::map<int64_t, Account> accounts_;
  std::map<int64_t, Order> orders_;  // every order, by order index
  std::set<int64_t> live_;           // the indexes of orders not yet filled or canceled
  struct Budget {
    std::deque<std::pair<int64_t, int64_t>> spent;  // (ms, weight) within the last minute
    int64_t total = 0;
  };
  std::map<std::string, Budget> budgets_;  // by L1 address or IP
  std::vector<Pending> pending_;
  int64_t nextOrderIndex_ = 0, nextTradeId_ = 0, seq_ = 0, blockHeight_ = 0, orderNonce_ = 0;
};

struct Exchange::Checked {
  Pending pending;
  int64_t apiKey = 0, nonce = 0;
};

}  // namespace exchangesim
