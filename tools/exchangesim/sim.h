#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "exchange.h"
#include "net/server/server.h"
#include "util/context.h"

namespace exchangesim {

namespace asio = boost::asio;

// The stand-in exchange on a net::Server: REST under /api/v1/, the stream on /stream, and the
// control API under /sim/. The maker and the sequencer run as tasks once start() is called.
// One lock guards the exchange and every stream connection's subscriptions, so a snapshot and
// the updates that follow it reach a connection in order.
class Sim {
 public:
  explicit Sim(SimConfig cfg);
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  void install(net::Server& server);
  void start(asio::any_io_executor ex);
  void stop() { ctx_.cancel(); }
  // Called on the serving thread when a sendTx request has been read, and for every sendTx
  // admitted (answered 200) before the answer is written: lets a benchmark read these times off
  // its own clock. Set before start().
  void onSendTxReceived(std::function<void()> observer) { onReceived_ = std::move(observer); }
  void onAdmission(std::function<void()> observer) { onAdmission_ = std::move(observer); }
  // Called with the channel of every frame published to subscribers, as it is handed to them.
  void onPublish(std::function<void(const std::string& channel)> observer) {
    onPublish_ = std::move(observer);
  }

  // The answer to one request to /api/v1/sendTx: the form, the transaction's decoding and checks,
  // and its admission.
  asio::awaitable<net::ServerResponse> serveSendTx(net::HttpRequest req);

 private:
  struct Conn {
    std::shared_ptr<net::WsServerConn> ws;
    std::set<std::string> subs;  // inbound channel names
    int64_t offset = 0;
    int64_t lastHeardMs = 0;
    bool awaitingPong = false;
    std::vector<std::string> held;  // frames kept back while the stream is silenced
  };
  struct Fault {
    TxFault kind = TxFault::none;
    int count = 0;
    int status = 400, code = 0;
    std::string message;
    int delayMs = 0;
  };

  asio::awaitable<void> session(std::shared_ptr<net::WsServerConn> ws);
  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> conn, util::Context ctx);
  asio::awaitable<void> makerLoop();
  asio::awaitable<void> sequencerLoop();
  void handleFrame(Conn& conn, std::string_view text);
  void subscribe(Conn& conn, const std::string& channel, const std::string& auth);
  void deliver(Conn& conn, std::string frame);
  void publish(const std::string& channel, const std::string& frame);
  bool silenced(int64_t nowMs) const { return nowMs < silenceUntilMs_; }

  net::ServerResponse serveRead(const net::HttpRequest& req, const std::string& what);
  net::ServerResponse serveControl(const net::HttpRequest& req, const std::string& what);

  std::mutex mu_;
  Exchange ex_;
  std::mt19937_64 rng_;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;
  int64_t silenceUntilMs_ = 0;
  Fault fault_;
  util::Context ctx_ = util::Context::background().withCancel();
  std::function<void()> onReceived_, onAdmission_;
  std::function<void(const std::string&)> onPublish_;
};

}  // namespace exchangesim
