#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "flags.h"
#include "net/server/server.h"
#include "store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace hubsim {

namespace asio = boost::asio;

// A route record as posted, with the two members the hub itself needs.
struct Route {
  std::string id;
  std::string venue;
  std::string text;  // the record as compact JSON
};

util::Result<Route> parseRoute(util::json::Element record);

// The stand-in hub: WebSocket publish/subscribe, the durable envelope store with its queries,
// and the route list. Endpoints are installed on a net::Server; the hub must outlive it.
class Hub {
 public:
  explicit Hub(Options opts, StoreLimits limits = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Reads the routes file and the data directory named in the options.
  util::Status load();
  void install(net::Server& server);

  // Stores the envelope when it is durable, then hands it to every matching subscription.
  util::Status publish(util::json::Element envelope);

  Store& store() { return store_; }

 private:
  struct Conn {
    std::string cid;
    std::string name;  // X-Service-Name; empty when not sent
    std::shared_ptr<net::WsServerConn> ws;
    std::vector<std::string> patterns;  // guarded by Hub::mu_
    std::atomic<uint64_t> framesIn{0};
  };

  bool authorized(const net::HttpRequest& req) const;
  std::optional<net::ServerResponse> acceptUpgrade(const net::HttpRequest& req);
  asio::awaitable<void> session(std::shared_ptr<net::WsServerConn> ws);
  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> conn, util::Context ctx);
  bool enroll(const std::shared_ptr<Conn>& conn);
  void withdraw(const std::shared_ptr<Conn>& conn);
  void handleFrame(Conn& conn, std::string_view text);
  void deliver(std::string_view topic, const std::string& text);
  util::Status loadRoutes(const std::string& path);
  void announceRoute(const Route& route, bool deleted);

  net::ServerResponse serveRoutes(const net::HttpRequest& req);
  net::ServerResponse serveRouteDelete(const net::HttpRequest& req);
  net::ServerResponse deleteRoute(std::string_view id);
  net::ServerResponse serveNotFound(const net::HttpRequest& req);
  net::ServerResponse serveReplay(const net::HttpRequest& req);
  net::ServerResponse serveOpenOrders(const net::HttpRequest& req);
  net::ServerResponse serveOrderHistory(const net::HttpRequest& req);
  net::ServerResponse servePublish(const net::HttpRequest& req);
  // Closes every WebSocket connection without a close frame, as a network fault would.
  net::ServerResponse serveDropLinks(const net::HttpRequest& req);
  // Switches how the hub treats new connections ({"mode":"reject"}, back with "normal").
  net::ServerResponse serveMode(const net::HttpRequest& req);

  const Options opts_;
  // Starts as the -mode flag says; /sim/mode changes it while the hub runs.
  std::atomic<Mode> mode_;
  Store store_;

  mutable std::mutex mu_;  // conns_, the connections' patterns and routes_
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // by connection id
  std::vector<Route> routes_;                           // in the order first added
};

}  // namespace hubsim
