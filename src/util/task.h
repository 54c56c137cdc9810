#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace util {

namespace asio = boost::asio;

// Starts a task on a strand of its own on the plain executor behind `ex`: spawning from inside
// another task's strand does not serialise the new task with it. Every task runs on a strand so
// that the completions and cancellations of its operations never race each other on the pool.
//
// A task that ends by an exception would leave the service alive and deaf, so it ends the
// process: "lighter: fatal: task <name> failed: <what>" and exit status 1.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name);
// Starts a task on `strand` itself, serialised with every other task of that strand: the way
// the tasks of one owner share its state without locks. Ends the process like spawn.
void spawnOn(asio::any_io_executor strand, asio::awaitable<void> task, std::string name);

// The plain executor behind `ex` (a strand's inner executor, through any nesting).
asio::any_io_executor baseExecutor(const asio::any_io_executor& ex);
// True for a strand: work started from it is already serialised and needs no strand of its own.
bool isStrand(const asio::any_io_executor& ex);

// Logs "lighter: fatal: <what>" and ends the process with status 1 at once.
[[noreturn]] void fatal(const std::string& what);

}  // namespace util
