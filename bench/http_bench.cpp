// HTTP POST round trips on loopback: the pooled client (kept-alive connection) against a plain
// Beast request that opens a fresh connection each time, with and without TLS.

#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/certs.h"
#include "net/http.h"
#include "net/server/server.h"
#include "net/testing.h"
#include "net/tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Every request in all four benchmarks carries this same form body, so the benchmarks differ only
// in how connections and TLS are handled.
const std::string kBody =
    "tx_type=14&tx_info=%7B%22AccountIndex%22%3A1%2C%22Nonce%22%3A7%2C%22Sig%22%3A%22abc%22%7D";

// One server pair (plain and TLS) for the whole run, answering like an exchange's sendTx.
struct Backend {
  Backend() {
    auto certs = net::makeTestCertificates({"127.0.0.1"});
    caPem = certs->caPem;
    caFile = "/tmp/http_bench_ca.pem";
    std::ofstream(caFile) << caPem;
    auto tls = net::makeServerTlsContext(certs->certChainPem, certs->keyPem);
    for (auto* s : {&plain, &secure}) {
      // The plain server gets a null TLS context and the secure one gets the test context. Both
      // answer sendTx the same way, and listening on port 0 lets the system pick a port that
      // port() reads back.
      s->emplace(loop.executor(), s == &secure ? *tls : nullptr);
      (*s)->handle("/api/v1/sendTx", [](net::HttpRequest) -> asio::awaitable<net::ServerResponse> {
        co_return net::ServerResponse{200,
                                      {{"Content-Type", "application/json"}},
                                      R"({"code":200,"message":"ok","tx_hash":"0xabc"})",
                                      {}};
      });
      (void)(*s)->listen("127.0.0.1", 0);
    }
  }
  net::testing::EventLoop loop{1};
  std::optional<net::Server> plain, secure;
  std::string caPem, caFile;
};

// Built on the first call and never deleted, so both servers stay up across every benchmark until
// the process exits.
Backend& backend() {
  static Backend* b = new Backend();
  return *b;
}

// One HttpClient serves every iteration, so only the first request opens a connection. Each
// iteration spawns one request on a local io_context and runs it to completion, so the iteration
// time is one full round trip.
void pooledPost(benchmark::State& state, bool tls) {
  auto& b = backend();
  net::HttpClientOptions opts;
  opts.tls.caFile = b.caFile;
  net::HttpClient client(opts);
  std::string url = std::string(tls ? "https" : "http") +
                    "://127.0.0.1:" + std::to_string((tls ? b.secure : b.plain)->port()) +
                    "/api/v1/sendTx";
  asio::io_context io;
  auto ctx = util::Context::background();
  int failures = 0;
  for (auto _ : state) {
    asio::co_spawn(io,
                   client.request(ctx, "POST", url,
                                  {{"Content-Type", "application/x-www-form-urlencoded"}}, kBody),
                   [&](std::exception_ptr e, util::Result<net::HttpResponse> r) {
                     // An exception, an error result and any status other than 200 each count as
                     // one failure.
                     if (e || !r || r->status != 200) ++failures;
                   });
    // The previous run() returned when its work ran out, which leaves the context stopped; without
    // restart() the next run() would return at once and the request would never go out.
    io.restart();
    io.run();
  }
  if (failures) state.SkipWithError("request failed");
}

// Every iteration opens a new socket, so it pays a TCP connect each time, plus a TLS handshake
// verified against the test CA when tls is set.
void freshBeastPost(benchmark::State& state, bool tls) {
  auto& b = backend();
  uint16_t port = (tls ? b.secure : b.plain)->port();
  asio::io_context io;
  ssl::context sslCtx(ssl::context::tls_client);
  sslCtx.add_certificate_authority(asio::buffer(b.caPem));
  sslCtx.set_verify_mode(ssl::verify_peer);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // 11 is HTTP/1.1, and prepare_payload() sets Content-Length from the body.
  http::request<http::string_body> req{http::verb::post, "/api/v1/sendTx", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = kBody;
  req.prepare_payload();
  int failures = 0;
  for (auto _ : state) {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    if (tls) {
      ssl::stream<tcp::socket> s(io, sslCtx);
      s.next_layer().connect(ep);
      s.handshake(ssl::stream_base::client);
      http::write(s, req);
      http::read(s, buf, res);
      // Close errors land in ec and are ignored. Connect, handshake, write and read use throwing
      // overloads, so those failures throw.
      s.next_layer().close(ec);
    } else {
      tcp::socket s(io);
      s.connect(ep);
      http::write(s, req);
      http::read(s, buf, res);
      s.close(ec);
    }
    if (res.result_int() != 200) ++failures;
  }
  if (failures) state.SkipWithError("request failed");
}

void BM_PooledClientPost(benchmark::State& s) {
  pooledPost(s, false);
}
void BM_FreshBeastPost(benchmark::State& s) {
  freshBeastPost(s, false);
}
void BM_PooledClientPostTLS(benchmark::State& s) {
  pooledPost(s, true);
}
void BM_FreshBeastPostTLS(benchmark::State& s) {
  freshBeastPost(s, true);
}

// Real time is used because the servers do their work on the event loop's thread, which the
// benchmark thread's CPU time would not count.
BENCHMARK(BM_PooledClientPost)->UseRealTime();
BENCHMARK(BM_FreshBeastPost)->UseRealTime();
BENCHMARK(BM_PooledClientPostTLS)->UseRealTime();
BENCHMARK(BM_FreshBeastPostTLS)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
