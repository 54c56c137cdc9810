#include "standin_process.h"

#include <signal.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

StandIn::StandIn(const std::string& program, std::vector<std::string> args,
                 const std::string& config, std::vector<std::string> env) {
  args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
  if (!config.empty()) {
    args.push_back("-config");
    args.push_back(dir_.write(program + ".yml", config));
  }
  const std::string path = fmt::format("{}/tools/{}/{}", LIGHTER_BINARY_DIR, program, program);
  proc_ = std::make_unique<ChildProcess>(path, args, env);
  // Blocks here. It is 0 when the program never prints its listening line, for example when it
  // exits at once.
  port_ = listeningPort(*proc_, program);
}

std::string StandIn::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string StandIn::wsUrl(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", port_, path);
}

int StandIn::stop() {
  proc_->signal(SIGTERM);
  // -1 when the program dies by a signal or has not exited within wait's 20 seconds.
  return proc_->wait();
}

net::HttpResponse httpRequest(net::testing::EventLoop& loop, const std::string& method,
                              const std::string& url, const std::string& body,
                              const net::Headers& headers) {
  // The lambda captures by reference. That is fine because run blocks until the coroutine has
  // finished.
  return loop.run([&]() -> boost::asio::awaitable<net::HttpResponse> {
    auto ctx = util::Context::background().withTimeout(std::chrono::seconds(15));
    auto r = co_await net::HttpClient::shared().request(ctx, method, url, headers, body);
    // A failed request becomes a response with status -1 and the error text as its body, so the
    // caller never gets an error value.
    if (!r) co_return net::HttpResponse{-1, {}, r.error().message()};
    co_return std::move(*r);
  }());
}

std::string formEscape(std::string_view text) {
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above valid for isalnum and prints them as
  // two hex digits: a space gives "%20" and the byte 0xC3 gives "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string sendTxForm(std::string_view txInfo, int txType) {
  return fmt::format("tx_info={}&tx_type={}", formEscape(txInfo), txType);
}
