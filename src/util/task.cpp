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
  _exit(1);
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(baseExecutor(ex)), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     fatal(fmt::format("task {} failed: {}", name, ex.what()));
                   } catch (...) {
                     fatal(fmt::format("task {} failed: unknown exception", name));
                   }
                 });
}

}  // namespace util
