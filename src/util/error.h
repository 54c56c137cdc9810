#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace util {

// What kind of failure an error (or any error it wraps) is, so callers can tell a stop from a
// real fault without matching texts.
enum class ErrorCode {
  generic,
  canceled,           // the context was cancelled
  deadline_exceeded,  // the context's deadline passed
  http_status,        // a peer answered with an HTTP status (refused upgrade, non-200)
  eof,                // the peer closed the stream
  line_too_long,      // a line reader met a line over its limit
  not_found,
  // A request that may have reached its peer failed before its answer could be read: whether
  // it took effect is unknown and must be looked up.
  outcome_unknown,
};

// An error value: a message plus an optional wrapped cause. Wrapping keeps the cause
// inspectable: `is(ErrorCode::canceled)` and `httpStatus()` look through every layer.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::generic, int status = 0)
      : message_(std::move(message)), code_(code), status_(status) {}

  // "prefix: <cause>", keeping the cause reachable.
  static Error wrap(std::string_view prefix, Error cause);
  // A message built freely (for "%w" in the middle of a text), keeping the cause reachable.
  static Error withCause(std::string message, Error cause);
  // The same message, marked with `code`; the original stays reachable as the cause.
  static Error marked(Error cause, ErrorCode code);

  static Error canceled();
  static Error deadlineExceeded();

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the code.
  bool is(ErrorCode code) const;
  // The HTTP status carried by this error or one it wraps; 0 when none.
  int httpStatus() const;
  // True for a context cancellation or deadline anywhere in the chain.
  bool isContextError() const {
    return is(ErrorCode::canceled) || is(ErrorCode::deadline_exceeded);
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::generic;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
