#pragma once

// What the stand-in servers (hubsim, exchangesim) share: the listen address flag and running
// until a stop signal.

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace standin {

// "host:port", "[v6]:port" or ":port" (all interfaces).
bool splitListen(std::string_view text, std::string& host, uint16_t& port);

// Runs ioc on a pool of threads, logs "<name>: listening on HOST:PORT" and waits for SIGINT or
// SIGTERM; returns the pool, still running, for the caller to stop and join.
std::vector<std::thread> serveUntilStopSignal(boost::asio::io_context& ioc, std::string_view name,
                                              const std::string& host, uint16_t port);

}  // namespace standin
