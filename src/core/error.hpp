// Error values: a message text, an optional wrapped cause and kind flags.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vestral {

// Kinds that callers branch on. A wrapped error has every kind of its causes.
enum class ErrorKind : std::uint8_t {
  kTimeout = 1 << 0,      // a deadline or time limit passed
  kEndOfStream = 1 << 1,  // the peer ended the stream normally
  kClosed = 1 << 2,       // the local side was closed
};

class Error {
 public:
  explicit Error(std::string text, std::uint8_t kinds = 0) : text_(std::move(text)), kinds_(kinds) {}

  // `message` already contains the cause's text (as "%w" does); the cause stays attached.
  static Error wrapping(std::string message, Error cause);

  static Error timeout(std::string text = "i/o timeout") {
    return Error(std::move(text), static_cast<std::uint8_t>(ErrorKind::kTimeout));
  }
  static Error endOfStream() { return Error("EOF", static_cast<std::uint8_t>(ErrorKind::kEndOfStream)); }
  static Error closed(std::string text = "use of closed network connection") {
    return Error(std::move(text), static_cast<std::uint8_t>(ErrorKind::kClosed));
  }

  const std::string& message() const { return text_; }
  // The innermost error of the chain (itself when nothing is wrapped).
  const Error& root() const;
  // The directly wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  bool is(ErrorKind kind) const { return (kinds_ & static_cast<std::uint8_t>(kind)) != 0; }
  bool isTimeout() const { return is(ErrorKind::kTimeout); }
  bool isEndOfStream() const { return is(ErrorKind::kEndOfStream); }
  bool isClosed() const { return is(ErrorKind::kClosed); }

 private:
  std::string text_;
  std::uint8_t kinds_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// errorf("invalid uuid length: {}", n)
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// wrapf(cause, "dial server {}", addr) → "dial server x:443: <cause>", with the cause kept.
template <typename... Args>
Error wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.message();
  return Error::wrapping(std::move(text), std::move(cause));
}

// "%v" of an optional error: its message, or "<nil>".
inline std::string describe(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

}  // namespace vestral

template <>
struct fmt::formatter<vestral::Error> : fmt::formatter<std::string_view> {
  auto format(const vestral::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
