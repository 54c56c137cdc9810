#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "exchange/book.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json_record.h"
#include "util/metrics.h"

namespace net {
class WebSocket;
}

namespace exchange {

// Raw stream messages handed to an account's fill listener: the exact text of each message.
using RawMessageQueue = util::Channel<std::string>;
inline constexpr size_t kAccountAllCapacity = 64;
inline constexpr size_t kUserStatsCapacity = 16;

struct StreamError {
  int64_t code = 0;
  std::string message;
};
constexpr auto jsonRecord(const StreamError*) {
  using namespace util::json;
  return record("ws error", field("code", &StreamError::code),
                field("message", &StreamError::message));
}

// Every stream message, as first decoded. The payloads stay raw JSON.
struct StreamMessage {
  std::string type;
  std::string channel;
  std::string orderBook;
  std::string marketStats;
  std::optional<StreamError> error;
};
constexpr auto jsonRecord(const StreamMessage*) {
  using namespace util::json;
  return record("ws message", field("type", &StreamMessage::type),
                field("channel", &StreamMessage::channel),
                field("order_book", &StreamMessage::orderBook, raw),
                field("market_stats", &StreamMessage::marketStats, raw),
                field("error", &StreamMessage::error));
}

// The stream's venue status as the rest of the service hears of it.
struct VenueStatus {
  std::string status;  // "reconnecting" or "connected"
  int64_t since = 0;   // when it last changed, Unix ns
};

// Takes one venue status report. It may wait (for room on the way to the hub); the reporting
// task waits with it, and ctx ending ends the wait.
using StatusSink =
    std::function<boost::asio::awaitable<void>(util::Context ctx, VenueStatus status)>;

// Makes an auth token for a private channel. Called once per connection: a token is never
// reused on a later connection, where it may have expired.
using TokenSource = std::function<util::Result<std::string>()>;

// What the stream counts of one market's book: written by the stream's reader only, read from
// any thread.
struct BookStats {
  util::metrics::Counter frames;   // frames applied
  util::metrics::Counter gaps;     // deltas that broke the nonce chain
  util::metrics::Counter resyncs;  // fresh snapshots asked for (after a gap or a refused book)
  // Steady clock nanoseconds of the last applied frame; 0 before the first.
  std::atomic<int64_t> lastFrameAt{0};
};

// The id after the last ':' of an inbound channel ("order_book:0" -> 0).
util::Result<int64_t> parseChannelID(std::string_view channel);

// The one connection to the exchange's stream, shared by every market and account. Lives in a
// shared_ptr (std::make_shared): its helper tasks keep it alive.
class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  struct BookSub {
    int marketIndex = 0;
    std::shared_ptr<LocalBook> book;
    ChangeSignal notify;
    std::shared_ptr<BookStats> stats = std::make_shared<BookStats>();
  };
  struct AccountSub {
    int64_t accountIndex = 0;
    RawMessageQueue ch;
    // Messages lost because the queue was full.
    std::shared_ptr<util::metrics::Counter> dropped = std::make_shared<util::metrics::Counter>();
  };
  struct AccountOrdersSub {
    int64_t accountIndex = 0;
    RawMessageQueue ch;
    TokenSource makeToken;
    std::shared_ptr<util::metrics::Counter> dropped = std::make_shared<util::metrics::Counter>();
  };
  struct MarketStatsSub {
    int marketIndex = 0;
    std::shared_ptr<MarketStatsState> stats;
  };

  // The stream's clocks; tests shorten them.
  struct Timings {
    std::chrono::milliseconds readIdle{std::chrono::seconds(30)};
    std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};
    std::chrono::milliseconds pingWrite{std::chrono::seconds(5)};
    std::chrono::milliseconds republish{std::chrono::seconds(10)};
  };

  // `onStatus` empty: the venue status is kept but reported to nobody.
  explicit StreamClient(const config::Config& cfg, StatusSink onStatus = {});

  // Registration, before run() only.
  void subscribeOrderBook(int marketIndex, std::shared_ptr<LocalBook> book, ChangeSignal notify);
  void subscribeMarketStats(int marketIndex, std::shared_ptr<MarketStatsState> stats);
  void subscribeAccount(int64_t accountIndex, RawMessageQueue ch);
  void subscribeUserStats(int64_t accountIndex, RawMessageQueue ch);
  // The account's order channel, which needs an auth token; `ch` is the account's account_all
  // queue, so the messages of both channels reach the account in the order they arrived.
  void subscribeAccountOrders(int64_t accountIndex, RawMessageQueue ch, TokenSource makeToken);

  // Connection after connection until the stop signal.
  boost::asio::awaitable<void> run(util::Context ctx);

  // One connection from dial to end; no error only when it ended because of the stop signal.
  boost::asio::awaitable<util::Status> connect(util::Context ctx);

  // Acts on one stream message inline: books, statistics and account messages are dispatched;
  // what needs a write (pong, subscriptions, a fresh snapshot) is queued for the connection.
  void handleMessage(std::string_view message);

  // Books and statistics: decode the payload (absent: nullopt) and apply it.
  void dispatchBook(bool isSnapshot, std::string_view channel,
                    std::optional<util::json::Element> payload);
  void dispatchMarketStats(std::string_view channel, std::optional<util::json::Element> payload);

  // The current venue status word and when it last changed (Unix ns).
  std::pair<std::string, int64_t> status() const;

  // What the stream counts; read from any thread. The subscriptions are fixed once run()
  // starts, so the lookups below need no lock.
  const util::metrics::Counter& reconnects() const { return reconnects_; }
  // Null for a market without a book subscription.
  std::shared_ptr<const BookStats> bookStats(int marketIndex) const;
  // Messages dropped because an account's queue was full: account_all and account_all_orders
  // (one queue), and user_stats.
  struct AccountDrops {
    uint64_t accountAll = 0;
    uint64_t userStats = 0;
  };
  AccountDrops accountDrops(int64_t accountIndex) const;

  Timings timings;
  // Book frames are read in one pass without building a document first; off, every message
  // takes the document path (tests compare the two).
  bool onePassBooks = true;
  // How many book frames the one-pass reader has applied.
  uint64_t booksReadInOnePass() const { return booksReadInOnePass_; }

 private:
  // A write the connection's writer owes the exchange.
  struct Action {
    // A pong is never queued: it is owed or not.
    enum Kind { pong, resubscribe, resnapshot } kind = pong;
    int marketIndex = 0;  // resnapshot's market

    bool operator==(const Action&) const = default;
  };
  class PendingWrites;

  // A connection's tasks hold the client alive through `self`.
  static boost::asio::awaitable<void> keepAlive(std::shared_ptr<StreamClient> self,
                                                util::Context connCtx,
                                                std::shared_ptr<net::WebSocket> ws);
  static boost::asio::awaitable<void> runActions(std::shared_ptr<StreamClient> self,
                                                 util::Context ctx, util::Context connCtx,
                                                 std::shared_ptr<net::WebSocket> ws,
                                                 std::shared_ptr<PendingWrites> pending);
  boost::asio::awaitable<util::Status> resubscribeAll();
  boost::asio::awaitable<util::Status> resnapshot(int marketIndex);
  boost::asio::awaitable<util::Status> writeJSON(std::string json);
  void queueAction(Action a);
  void owePong();
  // Gives back the room the scratch lists grew to, and the heap's free memory to the system:
  // after a book was refused for its depth.
  void releaseRoom();
  // Applies a book frame read in one pass; false, with nothing done, when the frame is anything
  // but a well-formed book frame, which is then left to the document path.
  bool handleBookInOnePass(std::string_view message);
  // An error frame that refuses an account's order channel: logged as such (true), the
  // connection goes on and the next one subscribes again with a fresh token.
  bool noteOrdersRefusal(const StreamError& e);
  void dispatchMessage(std::string_view message);
  void applyBook(int64_t marketIndex, const BookMessageView& view);

  boost::asio::awaitable<void> publishStatus(util::Context ctx, std::string s);
  boost::asio::awaitable<void> republishStatus(util::Context ctx);
  boost::asio::awaitable<void> reportStatus(util::Context ctx, std::string s, int64_t since);
  boost::asio::awaitable<void> runStatusRepublisher(util::Context ctx);

  const config::Config& cfg_;
  StatusSink onStatus_;
  std::vector<BookSub> bookSubs_;
  std::vector<AccountSub> accountSubs_;
  std::vector<AccountSub> statsSubs_;
  std::vector<AccountOrdersSub> ordersSubs_;
  std::vector<MarketStatsSub> marketStatsSubs_;

  // The one-pass reader's state, reused from frame to frame; only the reading task touches it.
  std::vector<LevelView> bookAsks_, bookBids_;
  uint64_t booksReadInOnePass_ = 0;
  // A book was refused for its depth: the room its frames took is given back once the reader is
  // done with them.
  bool releaseDue_ = false;

  std::mutex writeMu_;
  std::shared_ptr<net::WebSocket> conn_;
  // The writes the current connection's reader asked for; set with conn_.
  std::shared_ptr<PendingWrites> pending_;
  // Why the connection's writer gave up (it then dropped the socket), to report instead of the
  // read failure that follows.
  std::optional<util::Error> writeFailure_;

  mutable std::mutex statusMu_;
  std::string status_;
  int64_t statusSince_ = 0;

  util::metrics::Counter reconnects_;
};

}  // namespace exchange
