/*
 * Builds chained error values. wrap, withCause and marked each store the given cause behind a
 * shared pointer to a const Error, so is() and httpStatus() can walk from the outer error down
 * through every cause.
 */
#include "util/error.h"

namespace util {

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return withCause(std::move(msg), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::marked(Error cause, ErrorCode code) {
  // The new layer gets status 0, but httpStatus() still finds a status on the cause by walking the
  // chain.
  Error e(cause.message(), code);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::canceled() {
  return Error("context canceled", ErrorCode::canceled);
}

Error Error::deadlineExceeded() {
  return Error("context deadline exceeded", ErrorCode::deadline_exceeded);
}

bool Error::is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

int Error::httpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->status_ != 0) return e->status_;
  }
  return 0;
}

}  // namespace util
