/*
 * Tests the WebSocket client against the in-process net::Server and against hand-written raw TCP
 * peers. WsTest registers server endpoints in SetUp: an echo that also answers queries about
 * pings, pongs and request headers, two refusing routes, a silent reader, and routes that drop or
 * close. The tests then dial these endpoints, with loop_.run driving each coroutine and returning
 * its result. RawServer peers use handshakeThenSend to complete the upgrade by hand and then send
 * chosen bytes, so the client's handling of malformed frames and oversized answers can be checked.
 * A last test dials over TLS with a generated CA to check peer verification.
 */
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "fixtures.h"

#include "net/certs.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/tls.h"
#include "net/websocket.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Completion token that makes awaited operations yield an (error_code, result) tuple instead of
// throwing, so the raw peers can ignore failures and simply end.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Upper bound for dials and reads, so a broken test fails after 20 seconds instead of hanging.
util::Context guardCtx() {
  return util::Context::background().withTimeout(20s);
}

// A raw peer; its URL for the WebSocket client.
class RawServer : public net::testing::RawTcpServer {
 public:
  using RawTcpServer::RawTcpServer;
  // Always the root path; handshakeThenSend never checks the request target.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
};

// Reads an upgrade request and accepts it by hand, then sends `after` raw.
asio::awaitable<void> handshakeThenSend(tcp::socket sock, std::string after, bool thenClose,
                                        std::string extraHeaders = "") {
  // Reads up to and including the blank line that ends the upgrade request's header.
  std::string buf;
  auto [ec, n] =
      co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n", tuple_awaitable);
  if (ec) co_return;
  // Takes the client's key value: the text between the field name and the next CRLF.
  const std::string keyField = "Sec-WebSocket-Key: ";
  auto at = buf.find(keyField);
  std::string key = buf.substr(at + keyField.size(), buf.find("\r\n", at) - at - keyField.size());
  // The accept value is the SHA-1 of the key joined with this fixed string, then base64-encoded. A
  // 20-byte digest encodes to 28 characters plus a terminating NUL, well inside the 64-byte
  // buffer.
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  char accept[64];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
  // extraHeaders sit before the blank line, so they belong to the answer's header; `after` follows
  // it, so the client reads it as frame bytes.
  std::string res = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n" +
                    extraHeaders + "\r\n" + after;
  co_await asio::async_write(sock, asio::buffer(res), tuple_awaitable);
  // Returning destroys the socket, so the client sees EOF right after `after`.
  if (thenClose) co_return;
  // Hold the connection until the client drops it.
  char c;
  // Waits for one byte; the client's close or an error completes the read and ends the coroutine.
  co_await sock.async_read_some(asio::buffer(&c, 1), tuple_awaitable);
}

class WsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "pings?", "pongs?", "ping me" and "headers?" query or trigger server-side behaviour. Any
    // other message is echoed with its binary flag kept.
    server_.handleWebSocket("/echo", nullptr, [](auto c) -> asio::awaitable<void> {
      auto ctx = util::Context::background();
      while (auto m = co_await c->read(ctx)) {
        if (m->data == "pings?") {
          c->send(std::to_string(c->pingsReceived()));
        } else if (m->data == "pongs?") {
          c->send(std::to_string(c->pongsReceived()));
        } else if (m->data == "ping me") {
          c->sendPing("abc");
          c->send("after ping");
        } else if (m->data == "headers?") {
          c->send(c->header("X-Service-Name") + "|" + c->header("Authorization") + "|" +
                  c->request().target);
        } else {
          c->send(m->data, m->binary);
        }
      }
    });
    // The accept callback returns a response, so the upgrade is answered with that status instead
    // of 101; the session handler does nothing.
    for (int status : {409, 400}) {
      server_.handleWebSocket(
          "/refuse" + std::to_string(status),
          [status](const net::HttpRequest&) -> std::optional<net::ServerResponse> {
            return net::ServerResponse{status, {}, "refused\n", {}};
          },
          [](auto) -> asio::awaitable<void> { co_return; });
    }
    // Reads and discards everything and never sends, so a client read here ends only by deadline,
    // cancellation or close.
    server_.handleWebSocket("/silent", nullptr, [](auto c) -> asio::awaitable<void> {
      auto ctx = util::Context::background();
      while (co_await c->read(ctx)) {
      }
    });
    // Closes without a close frame; PeerEndingsAreErrors expects this to surface as 1006 with
    // unexpected EOF.
    server_.handleWebSocket("/drop", nullptr, [](auto c) -> asio::awaitable<void> {
      c->close();
      co_return;
    });
    // Sends a close frame with code 1000 and reason "bye", then keeps reading until the connection
    // ends.
    server_.handleWebSocket("/bye", nullptr, [](auto c) -> asio::awaitable<void> {
      c->closeWithFrame(1000, "bye");
      auto ctx = util::Context::background();
      while (co_await c->read(ctx)) {
      }
    });
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
  }

  std::string url(const std::string& path) {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // On failure this records a non-fatal failure and returns nullptr, so callers still need
  // ASSERT_TRUE before using the result.
  std::shared_ptr<net::WebSocket> dial(const std::string& path, net::Headers headers = {}) {
    auto ws = loop_.run(net::WebSocket::dial(guardCtx(), url(path), std::move(headers)));
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? *ws : nullptr;
  }

  // Writes with a 5-second deadline, then reads one message. A failure in either step is returned
  // as the error, and a success carries the echoed text.
  util::Result<std::string> roundTrip(std::shared_ptr<net::WebSocket> ws, std::string text) {
    return loop_.run([](auto ws, std::string text) -> asio::awaitable<util::Result<std::string>> {
      if (auto st = co_await ws->writeText(text, Clock::now() + 5s); !st) {
        co_return std::unexpected(st.error());
      }
      auto m = co_await ws->read(guardCtx());
      if (!m) co_return std::unexpected(m.error());
      co_return m->data;
    }(ws, std::move(text)));
  }

  using Clock = util::Clock;
  // Declared before server_ so its executor exists when server_ is constructed, since members are
  // initialised in declaration order.
  net::testing::EventLoop loop_;
  net::Server server_{loop_.executor()};
};

TEST_F(WsTest, RoundTripWithRequestHeaders) {
  // The query string must reach the handler as part of request().target, as the "headers?" answer
  // checks.
  auto ws = dial("/echo?x=1", {{"X-Service-Name", "svc"}, {"Authorization", "Bearer k"}});
  ASSERT_TRUE(ws);
  EXPECT_EQ(roundTrip(ws, "hello").value_or("?"), "hello");
  EXPECT_EQ(roundTrip(ws, "headers?").value_or("?"), "svc|Bearer k|/echo?x=1");
  // A 1 MiB message checks that large payloads survive the echo intact.
  std::string big(1 << 20, 'z');
  EXPECT_EQ(roundTrip(ws, big).value_or("?"), big);
  // The response header is looked up by a lowercase name.
  EXPECT_EQ(net::headerValue(ws->responseHeaders(), "upgrade"), "websocket");
}

TEST_F(WsTest, RefusedUpgradeCarriesTheStatus) {
  // /nope has no route, so the refusal there is the server's 404.
  for (auto [path, status] : {std::pair{"/refuse409", 409}, {"/refuse400", 400}, {"/nope", 404}}) {
    SCOPED_TRACE(path);
    auto ws = loop_.run(net::WebSocket::dial(guardCtx(), url(path), {}));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().httpStatus(), status);
    EXPECT_EQ(ws.error().message(),
              "websocket: bad handshake (HTTP " + std::to_string(status) + ")");
  }
}

TEST_F(WsTest, BadDialArguments) {
  struct Case {
    std::string url;
    net::Headers headers;
    std::string want;
  };
  // Two kinds of input are refused before any message is exchanged. A non-ws scheme and an
  // unparsable string are both reported as malformed. Headers are refused if they duplicate the
  // key the dial sets itself, if a value contains CR LF, or if a value is 65,534 bytes long.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", {}, "malformed ws or wss URL"},
      {"not a url", {}, "malformed ws or wss URL"},
      {url("/echo"),
       {{"Sec-WebSocket-Key", "x"}},
       "websocket: duplicate header not allowed: Sec-Websocket-Key"},
      {url("/echo"),
       {{"X-Evil", "a\r\nInjected: 1"}},
       "net/http: invalid header field value for \"X-Evil\""},
      {url("/echo"),
       {{"X-Service-Name", std::string(65534, 'n')}},
       "net/http: header field value too large for \"X-Service-Name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = loop_.run(net::WebSocket::dial(guardCtx(), c.url, c.headers));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), c.want);
  }
}

TEST_F(WsTest, HandshakeAnswerWithOversizedHeadersIsReportedAsSuch) {
  // Pads the 101 answer with a 64 KiB field, so the client must stop on header size rather than on
  // a status.
  RawServer raw(loop_.executor(), [](tcp::socket sock) {
    return handshakeThenSend(std::move(sock), "", false,
                             "X-Padding: " + std::string(64 << 10, 'p') + "\r\n");
  });
  auto ws = loop_.run(net::WebSocket::dial(guardCtx(), raw.url(), {}));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket: handshake answer headers too large");
  // Status 0 means no HTTP status is attached to this error.
  EXPECT_EQ(ws.error().httpStatus(), 0);
}

TEST_F(WsTest, ReadLoopDeliversInOrderAndEndsOnIdleLimitOrStop) {
  auto ws = dial("/echo");
  ASSERT_TRUE(ws);
  // 3 << 20 is 3,145,728 bytes, so the expected sizes are 3, 3,145,728 and 5.
  std::string big(3 << 20, 'b');  // larger than the loop keeps between messages
  for (const std::string& m : {std::string("one"), big, std::string("three")}) {
    ASSERT_TRUE(loop_.run(ws->writeText(m)));
  }
  std::vector<size_t> sizes;
  // The idle limit leaves room for the big echo on a loaded machine under the sanitizers.
  auto ended = loop_.run(ws->readLoop(guardCtx(), 2s, [&](std::string_view data, bool binary) {
    EXPECT_FALSE(binary);
    sizes.push_back(data.size());
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, big.size(), 5}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "i/o timeout");

  // A stream that keeps talking is not idle; the stop signal ends the loop with its error.
  auto ws2 = dial("/echo");
  ASSERT_TRUE(ws2);
  ASSERT_TRUE(loop_.run(ws2->writeText("start")));
  auto stop = util::Context::background().withCancel();
  int seen = 0;
  // Each callback schedules another "again" write 30 ms later, so echoes keep arriving well inside
  // the 1-second idle limit. On the tenth message the callback cancels `stop` instead, so the loop
  // ends with the context's error.
  auto stopped = loop_.run(ws2->readLoop(stop, 1s, [&](std::string_view, bool) {
    if (++seen == 10) {
      stop.cancel();
      return;
    }
    util::spawn(
        loop_.executor(),
        [](std::shared_ptr<net::WebSocket> ws) -> asio::awaitable<void> {
          co_await util::Context::background().sleep(30ms);
          (void)co_await ws->writeText("again");
        }(ws2),
        "echo again");
  }));
  EXPECT_EQ(seen, 10);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

TEST_F(WsTest, ReadDeadlineExpiryBreaksTheConnection) {
  auto ws = dial("/silent");
  ASSERT_TRUE(ws);
  // Run twice to show that the deadline error repeats and is an I/O timeout, not a context error.
  for (int i = 0; i < 2; ++i) {
    auto m = loop_.run(ws->read(guardCtx(), Clock::now() + 50ms));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "i/o timeout");
    EXPECT_FALSE(m.error().isContextError());
  }
  // After the deadline expired, the connection is unusable for writing too.
  auto st = loop_.run(ws->writeText("late"));
  EXPECT_FALSE(st);
}

TEST_F(WsTest, StopSignalEndsPendingReadAtOnce) {
  auto ws = dial("/silent");
  ASSERT_TRUE(ws);
  auto stop = util::Context::background().withCancel();
  // Cancels `stop` 50 ms in, while the read below is pending on the silent endpoint.
  util::spawn(
      loop_.executor(),
      [](util::Context stop) -> asio::awaitable<void> {
        co_await util::Context::background().sleep(50ms);
        stop.cancel();
      }(stop),
      "stopper");
  auto m = loop_.run(ws->read(stop));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(util::ErrorCode::canceled)) << m.error().message();
}

TEST_F(WsTest, StopSignalAndHandshakeLimitEndADialToASilentServer) {
  // Reads one byte of the upgrade request and then never answers, so only the client's limits can
  // end the dial.
  RawServer silent(loop_.executor(), [](tcp::socket sock) -> asio::awaitable<void> {
    char c;
    co_await sock.async_read_some(asio::buffer(&c, 1), tuple_awaitable);
    co_await util::Context::background().sleep(30s);
  });
  // The context deadline ends the dial with deadline_exceeded. The second dial uses the long
  // guardCtx and instead hits handshakeTimeout, which gives its own message.
  auto stop = util::Context::background().withTimeout(100ms);
  auto ws = loop_.run(net::WebSocket::dial(stop, silent.url(), {}));
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(util::ErrorCode::deadline_exceeded)) << ws.error().message();

  net::DialOptions opts;
  opts.handshakeTimeout = 100ms;
  ws = loop_.run(net::WebSocket::dial(guardCtx(), silent.url(), {}, opts));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket: handshake timeout");
}

TEST_F(WsTest, CloseFromAnotherTaskEndsPendingRead) {
  auto ws = dial("/silent");
  ASSERT_TRUE(ws);
  util::spawn(
      loop_.executor(),
      [](std::shared_ptr<net::WebSocket> ws) -> asio::awaitable<void> {
        co_await util::Context::background().sleep(50ms);
        // Called twice to check that a second close on an already closed connection is harmless.
        ws->close();
        ws->close();
      }(ws),
      "closer");
  auto m = loop_.run(ws->read(guardCtx()));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "use of closed network connection");
  EXPECT_FALSE(loop_.run(ws->writeText("after close")));
}

TEST_F(WsTest, PeerEndingsAreErrors) {
  struct Case {
    const char* path;
    std::string want;
  };
  // Both a close frame and a bare disconnect are read errors classed as eof; the message carries
  // the close code and reason.
  for (const auto& c : {Case{"/drop", "websocket: close 1006 (abnormal closure): unexpected EOF"},
                        Case{"/bye", "websocket: close 1000 (normal): bye"}}) {
    SCOPED_TRACE(c.path);
    auto ws = dial(c.path);
    ASSERT_TRUE(ws);
    auto m = loop_.run(ws->read(guardCtx()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want);
    EXPECT_TRUE(m.error().is(util::ErrorCode::eof));
  }
}

TEST_F(WsTest, PingsAreAnsweredBothWays) {
  auto ws = dial("/echo");
  ASSERT_TRUE(ws);
  // Our ping reaches the server (which answers it) before the message written after it.
  ASSERT_TRUE(loop_.run(ws->ping("hi", Clock::now() + 5s)));
  EXPECT_EQ(roundTrip(ws, "pings?").value_or("?"), "1");
  // The server's ping is answered while our read is pending, before our next message.
  EXPECT_EQ(roundTrip(ws, "ping me").value_or("?"), "after ping");
  EXPECT_EQ(roundTrip(ws, "pongs?").value_or("?"), "1");
  // 126 bytes is one over the 125-byte payload limit of a control frame, so the ping is refused
  // without being sent.
  auto tooLong = loop_.run(ws->ping(std::string(126, 'x')));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "websocket: invalid control frame");
}

TEST_F(WsTest, GarbageFromPeerIsAnError) {
  struct Case {
    const char* name;
    std::string after;  // raw bytes after a valid handshake; empty: garbage instead of it
    bool close;
    bool dialFails;
  };
  // Only the first case breaks the handshake; the others complete it and then send the bytes in
  // `after`. Only "frame cut short" closes the socket after its bytes, so that read meets EOF in
  // the middle of a frame.
  const std::vector<Case> cases = {
      {"garbage handshake answer", "", true, true},
      {"reserved opcode", std::string("\x83\x00", 2), false, false},
      {"masked frame from server",
       std::string("\x81\x81"
                   "abcdX",
                   7),
       false, false},
      {"frame cut short",
       std::string("\x81\x7e\x01\x00"
                   "abc",
                   7),
       true, false},
      {"message over the limit", std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(loop_.executor(), [&c](tcp::socket sock) -> asio::awaitable<void> {
      // Reads the upgrade request and replies with text that is not an HTTP status line, then
      // closes.
      if (c.dialFails) {
        std::string buf;
        co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                        tuple_awaitable);
        co_await asio::async_write(sock, asio::buffer("SSH-2.0 hello\r\n\r\n", 17),
                                   tuple_awaitable);
        co_return;
      }
      co_await handshakeThenSend(std::move(sock), c.after, c.close);
    });
    auto ws = loop_.run(net::WebSocket::dial(guardCtx(), raw.url(), {}));
    if (c.dialFails) {
      ASSERT_FALSE(ws);
      continue;
    }
    ASSERT_TRUE(ws) << ws.error().message();
    auto m = loop_.run((*ws)->read(guardCtx()));
    ASSERT_FALSE(m);
    // The read must fail on the bad bytes themselves, not by running into the guardCtx deadline.
    EXPECT_FALSE(m.error().isContextError()) << m.error().message();
  }
}

TEST_F(WsTest, ConcurrentWritersAreSerialised) {
  auto ws = dial("/echo");
  ASSERT_TRUE(ws);
  // Four writers of 50 messages each: 200 messages written concurrently on one connection.
  constexpr int kWriters = 4, kEach = 50;
  // Incremented by the spawned writer tasks; only checked after loop_.run returns.
  std::atomic<int> failures{0};
  auto received = loop_.run([&]() -> asio::awaitable<std::multiset<std::string>> {
    for (int w = 0; w < kWriters; ++w) {
      util::spawn(
          loop_.executor(),
          [](auto ws, int w, std::atomic<int>& failures) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              if (!co_await ws->writeText(fmt::format("{}-{}", w, i))) ++failures;
            }
          }(ws, w, failures),
          "writer");
    }
    std::multiset<std::string> got;
    // Stops at the first read error, so a corrupted stream shows up as missing or wrong entries in
    // `got`.
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = co_await ws->read(guardCtx());
      if (!m) break;
      got.insert(m->data);
    }
    co_return got;
  }());
  EXPECT_EQ(failures, 0);
  std::multiset<std::string> want;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) want.insert(fmt::format("{}-{}", w, i));
  }
  // Compared as multisets because the order between writers is not fixed; interleaved frames would
  // corrupt messages and fail the comparison.
  EXPECT_EQ(received, want);
}

TEST(WsTls, PeerIsVerified) {
  // The certificate names only "localhost", so dialling by IP address must fail the name check.
  auto certs = net::makeTestCertificates({"localhost"});
  ASSERT_TRUE(certs) << certs.error().message();
  TempDir scratch;
  std::string caFile = scratch.write("ca.pem", certs->caPem);
  auto tls = net::makeServerTlsContext(certs->certChainPem, certs->keyPem);
  ASSERT_TRUE(tls);
  net::testing::EventLoop loop;
  net::Server server(loop.executor(), *tls);
  server.handleWebSocket("/ws", nullptr, [](auto c) -> asio::awaitable<void> {
    // Sends one message and returns, so each successful dial can read exactly "secure hello".
    c->send("secure hello");
    co_return;
  });
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::string port = std::to_string(server.port());

  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"trusted CA", "wss://localhost:" + port + "/ws", caFile, ""},
      {"system store does not know the CA", "wss://localhost:" + port + "/ws", "",
       "tls: failed to verify certificate: self-signed certificate in certificate chain"},
      {"name not in certificate", "wss://127.0.0.1:" + port + "/ws", caFile,
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::DialOptions opts;
    // Each case sets its own CA file; the server and its certificate stay the same for all three.
    opts.tls.caFile = c.caFile;
    auto got = loop.run([&]() -> asio::awaitable<util::Result<std::string>> {
      auto ws = co_await net::WebSocket::dial(guardCtx(), c.url, {}, opts);
      if (!ws) co_return std::unexpected(ws.error());
      auto m = co_await (*ws)->read(guardCtx());
      if (!m) co_return std::unexpected(m.error());
      co_return m->data;
    }());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "secure hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

}  // namespace
