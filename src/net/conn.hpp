// The byte-stream connection every layer of a tunnel stream offers, and its deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/error.hpp"

namespace vestral::net {

using Clock = std::chrono::steady_clock;
// An absolute point in time; the zero value means "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

inline Deadline deadlineAfter(Clock::duration d) { return Clock::now() + d; }

struct Addr {
  std::string network;  // "tcp", "h2", ...
  std::string address;  // "127.0.0.1:1080"
};

// Outcome of one read or write: the bytes moved and, if it stopped early, why.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

// Reads and writes are coroutines on the connection's loop. One read and one write may be under
// way at the same time; a passed deadline fails the pending and every later operation in that
// direction with a timeout error until the deadline is moved or cleared.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::any_io_executor executor() const = 0;
  // Reads at least one byte unless it fails; end of stream is an error of kind kEndOfStream.
  virtual asio::awaitable<IoResult> read(std::span<std::uint8_t> buf) = 0;
  // Waits until a read is likely not to wait long (bytes, the end or an error have come), so a
  // reader can take its buffer only then: an idle connection then holds none. The read deadline
  // applies; its error is the one a read would give. A hint only: the read may still wait (a
  // partial record), and a connection that cannot tell returns at once.
  virtual asio::awaitable<std::optional<Error>> waitReadable() { co_return std::nullopt; }
  // Writes all of `buf` unless it fails; `n` then tells how much went out.
  virtual asio::awaitable<IoResult> write(std::span<const std::uint8_t> buf) = 0;
  // Closes both directions at once; pending operations end with a closed error.
  virtual std::optional<Error> close() = 0;

  virtual Addr localAddr() const = 0;
  virtual Addr remoteAddr() const = 0;

  virtual void setReadDeadline(Deadline at) = 0;
  virtual void setWriteDeadline(Deadline at) = 0;
  virtual void setDeadline(Deadline at) {
    setReadDeadline(at);
    setWriteDeadline(at);
  }

  // How many bytes a read would return now without waiting: at least that many, maybe more;
  // 0 when nothing is known to be ready.
  virtual std::size_t readyBytes() const { return 0; }

  // Half-close: ends the sending direction and keeps reading. Not every connection can.
  virtual bool supportsCloseWrite() const { return false; }
  virtual asio::awaitable<std::optional<Error>> closeWrite() {
    co_return Error("close write: not supported");
  }
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace vestral::net
