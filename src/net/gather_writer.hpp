// A connection that takes one write as several pieces and does not need them joined first.
#pragma once

#include <span>

#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "net/conn.hpp"

namespace vestral::net {

class GatherWriter {
 public:
  // Writes the pieces one after another, as write() would write them joined.
  virtual asio::awaitable<IoResult> writev(std::span<const ByteView> pieces) = 0;

 protected:
  ~GatherWriter() = default;
};

}  // namespace vestral::net
