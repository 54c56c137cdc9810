/*
 * Talks to the hub over HTTP, deriving the address from the hub WebSocket URL. Each call sends its
 * request through the shared HTTP client, with a bearer key only when one is given, and turns any
 * status other than 200 into an error. List answers are decoded from the first JSON value of the
 * body. Envelope answers are read one per line, keeping the envelopes read before a stream error.
 * Replay and order-history calls report failure inside the returned EnvelopeStream rather than as
 * a failed result.
 */
#include "hub/query.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/http.h"
#include "net/lines.h"
#include "util/format.h"

namespace hub {

namespace asio = boost::asio;

std::string velmoraHTTPBase(std::string_view wsURL) {
  auto parsed = boost::urls::parse_uri_reference(wsURL);
  if (!parsed) return "";
  boost::urls::url u = *parsed;
  if (u.scheme() == "ws")
    u.set_scheme("http");
  else if (u.scheme() == "wss")
    u.set_scheme("https");
  // Only scheme and authority remain, so callers append a path such as "/routes" directly.
  u.set_encoded_path("");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

namespace {

// An empty or all-whitespace input gives an empty view, which readEnvelopeStream skips as a blank
// line.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// POSTs carry a JSON body and so get Content-Type; GETs get only the optional Authorization
// header.
net::Headers requestHeaders(const std::string& apiKey, bool jsonBody) {
  net::Headers h;
  if (!apiKey.empty()) h = apiKeyHeader(apiKey);
  if (jsonBody) h.emplace_back("Content-Type", "application/json");
  return h;
}

asio::awaitable<util::Result<net::HttpResponse>> post(const util::Context& ctx,
                                                      const std::string& wsURL,
                                                      const std::string& apiKey,
                                                      std::string_view path, std::string body) {
  co_return co_await net::HttpClient::shared().request(
      ctx, "POST", velmoraHTTPBase(wsURL) + std::string(path), requestHeaders(apiKey, true),
      std::move(body));
}

// Request bodies, keys in ascending order. They borrow what they carry.
struct ReplayRequest {
  std::string_view direction;
  int limit = 0;
  std::string_view topic;
};
constexpr auto jsonRecord(const ReplayRequest*) {
  using namespace util::json;
  return record("replay request", field("direction", &ReplayRequest::direction),
                field("limit", &ReplayRequest::limit), field("topic", &ReplayRequest::topic));
}

struct OpenOrdersRequest {
  std::string_view topic;
};
constexpr auto jsonRecord(const OpenOrdersRequest*) {
  using namespace util::json;
  return record("open orders request", field("topic", &OpenOrdersRequest::topic));
}

struct OrderHistoryRequest {
  std::string_view orderID;
};
constexpr auto jsonRecord(const OrderHistoryRequest*) {
  using namespace util::json;
  return record("order history request", field("order_id", &OrderHistoryRequest::orderID));
}

// The first JSON value of a body, as a streaming decoder would read it: trailing data after a
// complete value is not an error.
util::Result<util::json::Element> firstJSONValue(std::string_view body) {
  // The parser, stream and text are reused per thread. The returned element points into this
  // thread's parser, so callers decode it before the next call on the same thread.
  thread_local simdjson::dom::parser parser;
  thread_local simdjson::dom::document_stream stream;
  // Only the first value is wanted: no look-ahead thread, which would go on reading a stream
  // that the next call replaces. The stream reads past the end of its text (up to the parser's
  // padding): it gets a padded copy that lives as long as it does.
  parser.threaded = false;
  thread_local std::string text;
  // The old stream is reset before the text it read is replaced.
  stream = simdjson::dom::document_stream{};
  text = std::string();
  // The capacity covers the body plus the parser's padding, so reading past the end stays inside
  // this allocation; parse_many is given only body.size() as the length.
  text.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  text.append(body);
  if (auto err = parser.parse_many(text.data(), body.size(), simdjson::dom::DEFAULT_BATCH_SIZE)
                     .get(stream)) {
    return util::fail(simdjson::error_message(err));
  }
  auto it = stream.begin();
  // An empty or whitespace-only body holds no document and fails as "EOF".
  if (!(it != stream.end())) return util::fail("EOF");
  util::json::Element e;
  if (auto err = (*it).get(e)) return util::fail(simdjson::error_message(err));
  return e;
}

}  // namespace

util::Result<std::vector<std::string>> decodeRoutes(std::string_view body) {
  auto root = firstJSONValue(body);
  if (!root) return util::fail(root.error());
  // Each record is kept as its JSON text; a JSON null is an empty list.
  std::vector<std::string> routes;
  if (auto st = util::json::decode(*root, routes, util::json::raw); !st) {
    // The decode error is prefixed with "routes" so the caller sees which answer failed.
    return util::fail(util::Error::wrap("routes", std::move(st.error())));
  }
  return routes;
}

util::Result<std::vector<std::string>> decodeOpenOrderIDs(std::string_view body) {
  auto root = firstJSONValue(body);
  if (!root) return util::fail(root.error());
  // A JSON null is an empty list.
  std::vector<std::string> ids;
  if (auto st = util::json::decode(*root, ids); !st) {
    return util::fail(util::Error::wrap("order ids", std::move(st.error())));
  }
  return ids;
}

EnvelopeStream readEnvelopeStream(std::string_view body) {
  EnvelopeStream out;
  // splitLines may stop early with an error. The envelopes decoded from the lines before it are
  // kept, and the error is copied out at the end.
  net::Lines lines = net::splitLines(body);
  for (const auto& line : lines.lines) {
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    // A line that does not decode is dropped without any error.
    if (auto env = decodeEnvelope(t)) out.envelopes.push_back(std::move(*env));
  }
  out.error = std::move(lines.error);
  return out;
}

asio::awaitable<util::Result<std::vector<std::string>>> fetchRoutes(const util::Context& ctx,
                                                                    std::string velmoraWSURL,
                                                                    std::string velmoraAPIKey) {
  auto resp = co_await net::HttpClient::shared().request(
      ctx, "GET", velmoraHTTPBase(velmoraWSURL) + "/routes", requestHeaders(velmoraAPIKey, false));
  if (!resp) co_return util::fail(resp.error());
  if (resp->status != 200) {
    // The error carries the status and the clipped remote body.
    co_return util::failf("routes: status {}: {}", resp->status, util::clipRemote(resp->body));
  }
  co_return decodeRoutes(resp->body);
}

asio::awaitable<EnvelopeStream> replayTopic(const util::Context& ctx, std::string velmoraWSURL,
                                            std::string velmoraAPIKey, std::string topic,
                                            int limit) {
  // "desc" asks the hub for newest first; limit is passed through unchanged.
  auto resp = co_await post(ctx, velmoraWSURL, velmoraAPIKey, "/replay",
                            util::json::encode(ReplayRequest{"desc", limit, topic}));
  EnvelopeStream out;
  if (!resp) {
    // A transport failure gives an empty stream carrying that error.
    out.error = resp.error();
    co_return out;
  }
  if (resp->status != 200) {
    // Unlike the other calls, this error names only the topic and status, not the body.
    out.error = util::Error(fmt::format("replay {}: status {}", topic, resp->status));
    co_return out;
  }
  co_return readEnvelopeStream(resp->body);
}

asio::awaitable<util::Result<std::vector<std::string>>> fetchOpenOrderIDs(const util::Context& ctx,
                                                                          std::string velmoraWSURL,
                                                                          std::string velmoraAPIKey,
                                                                          std::string topic) {
  auto resp = co_await post(ctx, velmoraWSURL, velmoraAPIKey, "/orders/open",
                            util::json::encode(OpenOrdersRequest{topic}));
  if (!resp) co_return util::fail(resp.error());
  if (resp->status != 200) {
    co_return util::failf("orders/open {}: status {}: {}", topic, resp->status,
                          util::clipRemote(resp->body));
  }
  co_return decodeOpenOrderIDs(resp->body);
}

asio::awaitable<EnvelopeStream> fetchOrderHistory(const util::Context& ctx,
                                                  std::string velmoraWSURL,
                                                  std::string velmoraAPIKey, std::string orderID) {
  auto resp = co_await post(ctx, velmoraWSURL, velmoraAPIKey, "/orders/replay",
                            util::json::encode(OrderHistoryRequest{orderID}));
  EnvelopeStream out;
  if (!resp) {
    out.error = resp.error();
    co_return out;
  }
  if (resp->status != 200) {
    out.error = util::Error(fmt::format("orders/replay {}: status {}: {}", orderID, resp->status,
                                        util::clipRemote(resp->body)));
    co_return out;
  }
  co_return readEnvelopeStream(resp->body);
}

}  // namespace hub
