// Reading a busy WebSocket stream: the client's read loop against a bare Beast async_read loop,
// both reading from the same local server that writes prepared text messages as fast as it can.
// Prints the client's message rate as a ratio of the bare loop's, per message size.

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/testing.h"
#include "net/websocket.h"
#include "util/context.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A blocking server: each connection gets its own thread that writes `size`-byte text messages
// until the client goes away.
class FloodServer {
 public:
  // Binding to port 0 lets the OS choose a free port, which port_ then records for the clients.
  explicit FloodServer(size_t size) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // For size 1024 the message is '{', 1022 'x' and '}'.
    message_.assign(size, 'x');
    message_.front() = '{';
    message_.back() = '}';
    port_ = acceptor_.local_endpoint().port();
    // The accept loop runs until accept fails, which the destructor brings about.
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec) return;
        // One detached thread per connection: blocking writes go only as fast as the client drains
        // them, and the loop ends on the first write error once the client goes away.
        std::thread([this, sock = std::move(sock)]() mutable {
          websocket::stream<tcp::socket> ws(std::move(sock));
          boost::system::error_code ec;
          ws.accept(ec);
          ws.text(true);
          // Each message goes out as one unfragmented text frame.
          ws.auto_fragment(false);
          while (!ec) ws.write(asio::buffer(message_), ec);
        }).detach();
      }
    });
  }
  ~FloodServer() {
    // Closing alone does not wake a blocking accept on Linux; shutting the socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Only the accept thread is joined; connection threads are detached.
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string message_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Keys look like "client/1024"; record fills the map and main reads it for the ratios.
std::map<std::string, double> rates;  // name/size -> messages per second

int64_t messagesFor(size_t size) {
  // 1024-byte messages: 400000 of them, about 410 MB; 102400-byte messages: 8000 of them, about
  // 819 MB.
  return size < 10000 ? 400000 : 8000;
}

void record(benchmark::State& state, const char* name, int64_t n, double seconds) {
  // For example, 400000 messages in 2 s gives 200000 msgs/s, which at 1024 bytes is 204.8 MB/s.
  double rate = static_cast<double>(n) / seconds;
  rates[std::string(name) + "/" + std::to_string(state.range(0))] = rate;
  state.counters["msgs_per_s"] = rate;
  state.counters["MB_per_s"] = rate * static_cast<double>(state.range(0)) / 1e6;
}

void BM_ClientReadLoop(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  FloodServer server(size);
  net::testing::EventLoop loop(1);
  int64_t n = messagesFor(size);
  for (auto _ : state) {
    auto ws = loop.run(net::WebSocket::dial(util::Context::background(),
                                            fmt::format("ws://127.0.0.1:{}/", server.port()), {}));
    if (!ws) {
      state.SkipWithError(ws.error().message().c_str());
      return;
    }
    auto stop = util::Context::background().withCancel();
    int64_t seen = 0;
    size_t bytes = 0;
    // The clock starts after the dial, so connecting and the handshake are not counted.
    auto start = std::chrono::steady_clock::now();
    (void)loop.run((*ws)->readLoop(stop, std::nullopt, [&](std::string_view data, bool) {
      bytes += data.size();
      // Cancelling after exactly n messages ends readLoop, so both loops read the same count.
      if (++seen == n) stop.cancel();
    }));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(bytes);
    (*ws)->close();
    record(state, "client", n, secs);
  }
}

// Connects and reads n messages, reusing one buffer; `secs` gets the reading time.
asio::awaitable<void> bareReadLoop(uint16_t port, int64_t n, double& secs) {
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                         asio::use_awaitable);
  // The bare loop uses the client's default message limit, so both can read 100 KiB messages on
  // equal terms.
  ws.read_message_max(net::kDefaultMaxMessageSize);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  beast::flat_buffer buf;
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    co_await ws.async_read(buf, asio::use_awaitable);
    bytes += buf.size();
    // Emptying the buffer lets the next read reuse its storage instead of appending.
    buf.consume(buf.size());
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(bytes);
  // Closing the TCP socket makes the server's writes fail, which ends its connection thread.
  ws.next_layer().close();
}

void BM_BareBeastLoop(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  FloodServer server(size);
  asio::io_context io;
  int64_t n = messagesFor(size);
  for (auto _ : state) {
    double secs = 0;
    asio::co_spawn(io, bareReadLoop(server.port(), n, secs), asio::detached);
    io.run();
    // restart lets the next iteration's run() work after this one returned.
    io.restart();
    record(state, "bare", n, secs);
  }
}

// Each size is read once, over real time.
BENCHMARK(BM_BareBeastLoop)->Arg(1024)->Arg(100 * 1024)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ClientReadLoop)->Arg(1024)->Arg(100 * 1024)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* size : {"1024", "102400"}) {
    auto bare = rates.find(std::string("bare/") + size);
    auto client = rates.find(std::string("client/") + size);
    // A size is skipped when either benchmark was filtered out or did not record.
    if (bare == rates.end() || client == rates.end()) continue;
    std::printf("ratio client/bare, %s-byte messages: %.2f\n", size, client->second / bare->second);
  }
}
