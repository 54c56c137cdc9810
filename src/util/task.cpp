#include "util/task.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "util/log.h"

namespace util {

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     logf("lighter: task {} failed: {}", name, ex.what());
                   } catch (...) {
                     logf("lighter: task {} failed", name);
                   }
                 });
}

}  // namespace util
