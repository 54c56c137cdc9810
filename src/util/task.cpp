/*
 * Starts coroutine tasks on strands and ends the process when one of them fails. spawn unwraps any
 * executor to its plain base with baseExecutor and gives the task a fresh strand there, while
 * spawnOn requires, through isStrand, that it is handed a strand and runs the task on it directly.
 * Both attach the same handler, which passes any exception to fatal.
 */
#include "util/task.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "util/log.h"

namespace util {

asio::any_io_executor baseExecutor(const asio::any_io_executor& ex) {
  // Recurses so that nested strands unwrap fully; only the two strand types named here are
  // recognised, and any other executor is returned as it is.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return baseExecutor(s->get_inner_executor());
  }
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

bool isStrand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() ||
         ex.target<asio::strand<asio::io_context::executor_type>>();
}

void fatal(const std::string& what) {
  logf("lighter: fatal: {}", what);
  flushLog();
  std::fflush(stderr);
  std::fflush(stdout);
  // _exit skips destructors and stdio cleanup, so the log and both standard streams are flushed by
  // hand first.
  _exit(1);
}

namespace {

// A task that ends by an exception ends the process.
auto endOnException(std::string name) {
  return [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fatal(fmt::format("task {} failed: {}", name, ex.what()));
    } catch (...) {
      fatal(fmt::format("task {} failed: unknown exception", name));
    }
  };
}

}  // namespace

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(baseExecutor(ex)), std::move(task),
                 endOnException(std::move(name)));
}

void spawnOn(asio::any_io_executor strand, asio::awaitable<void> task, std::string name) {
  if (!isStrand(strand)) fatal(fmt::format("task {} started off a strand", name));
  asio::co_spawn(strand, std::move(task), endOnException(std::move(name)));
}

}  // namespace util
