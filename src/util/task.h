#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

namespace asio = boost::asio;

// Starts a task on a strand of its own on `ex`. Every task runs on a strand so that the
// completions and cancellations of its operations never race each other on the thread pool.
// An exception escaping the task is logged with the task's name, never lost silently.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name);

}  // namespace util
