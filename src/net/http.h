#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/proxy.h"
#include "net/tls.h"
#include "net/types.h"
#include "util/context.h"
#include "util/error.h"

namespace net {

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpClientOptions {
  TlsOptions tls;
  // Empty: the proxy settings of the environment, read when the client is made.
  std::optional<ProxyConfig> proxy;
  // A longer response body fails the request.
  size_t maxBodySize = kDefaultMaxMessageSize;
  // Idle kept-alive connections per host, and how long one may stay idle before it is dropped.
  size_t maxIdlePerHost = 16;
  Clock::duration idleTimeout = std::chrono::seconds(90);
  // When set, opening a new connection (resolve, TCP, proxy tunnel, TLS) fails after this long
  // with "dial tcp HOST:PORT: i/o timeout", whatever time ctx leaves.
  std::optional<Clock::duration> connectTimeout;
};

// An HTTP/1.1 client over http:// and https:// with a pool of kept-alive connections per host,
// safe to use from several tasks at once. A request has no time-out of its own: only ctx bounds
// it. A request whose ctx ends is abandoned at once and its connection discarded. The response
// body is always read whole (and so the connection can be reused).
//
// Transport failures read like `Post "https://host/path": <cause>`, the cause keeping the
// context's error inspectable. A status of 400 or above is not an error here: the caller sees it
// in the response.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide client (system trust store, proxy from the environment).
  static HttpClient& shared();

  asio::awaitable<util::Result<HttpResponse>> request(const util::Context& ctx, std::string method,
                                                      std::string url, Headers headers,
                                                      std::string body = {});

  // Number of idle pooled connections (all hosts).
  size_t idleConnections() const;
  // Drops every idle connection.
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
