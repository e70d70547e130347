// A pass-through connection that records what goes through it, to see write boundaries.
#pragma once

#include <memory>
#include <vector>

#include "core/bytes.hpp"
#include "net/conn.hpp"

namespace vestral::testing {

// Forwards every call to the wrapped connection, keeping a copy of each write's bytes and a count
// of close calls; reads are passed through unrecorded.
class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor executor() const override { return inner_->executor(); }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override {
    return inner_->read(buf);
  }
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override {
    // The bytes are recorded when write is called, before the inner write is awaited, so a failed
    // or never-awaited write is still in writes.
    writes.emplace_back(buf.begin(), buf.end());
    return inner_->write(buf);
  }
  std::optional<Error> close() override {
    ++closes;
    return inner_->close();
  }
  net::Addr localAddr() const override { return inner_->localAddr(); }
  net::Addr remoteAddr() const override { return inner_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { inner_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { inner_->setWriteDeadline(at); }

  // Calls made through inner() go to the wrapped connection directly and are not recorded.
  net::Conn& inner() { return *inner_; }

  std::vector<Bytes> writes;  // every write call's bytes, attempted or not
  int closes = 0;

 private:
  net::ConnPtr inner_;
};

}  // namespace vestral::testing
