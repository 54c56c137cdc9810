/*
 * Parses a listen address and keeps a server's io_context running on a thread pool until SIGINT or
 * SIGTERM arrives. serveUntilStopSignal blocks its caller until that signal and hands back the
 * pool, still running.
 */
#include "standin.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <future>

#include <boost/asio/signal_set.hpp>

#include "util/log.h"

namespace standin {

bool splitListen(std::string_view text, std::string& host, uint16_t& port) {
  // The last colon separates the port. "[::1]:8080" gives host ::1 and port 8080; "::1:8080" is
  // refused because its host holds a colon.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos)
    return false;
  if (p.empty()) return false;
  // from_chars refuses values over 65535 for a uint16_t, and the end check refuses trailing text
  // such as "80x".
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc{} || end != p.data() + p.size()) return false;
  host = h.empty() ? "0.0.0.0" : std::string(h);
  return true;
}

std::vector<std::thread> serveUntilStopSignal(boost::asio::io_context& ioc, std::string_view name,
                                              const std::string& host, uint16_t port) {
  std::vector<std::thread> pool;
  {
    std::promise<void> stopRequested;
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) stopRequested.set_value();
    });

    // hardware_concurrency may report 0, so the pool always has at least two threads.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });

    std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    util::logf("{}: listening on {}:{}", name, shown, port);
    stopRequested.get_future().wait();
  }
  // Stopping: a second signal must not cut short what the caller still writes out.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  return pool;
}

}  // namespace standin
