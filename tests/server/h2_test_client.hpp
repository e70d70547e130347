// A small HTTP/2 client on nghttp2 for the server's tests: requests with streamed bodies both
// ways over any connection (a libssl client here).
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "core/bytes.hpp"
#include "net/co_sync.hpp"
#include "net/conn.hpp"

namespace vestral::testing {

class H2TestClient;

struct H2TestStreamState {
  explicit H2TestStreamState(const asio::any_io_executor& ex) : changed(ex) {}
  std::int32_t id = 0;
  int status = 0;
  Bytes in;
  bool ended = false;  // response END_STREAM
  bool gone = false;
  std::uint32_t code = 0;
  Bytes out;
  std::size_t outOffset = 0;
  bool deferred = false;
  bool writeEnded = false;
  net::Signal changed;
};

// The request body and response body of one stream as a connection.
class H2TestStream final : public net::Conn {
 public:
  H2TestStream(std::shared_ptr<H2TestClient> c, std::shared_ptr<H2TestStreamState> s)
      : client_(std::move(c)), st_(std::move(s)) {}
  ~H2TestStream() override { close(); }
  int status() const { return st_->status; }
  // How much request body the server's window lets us send now.
  std::int32_t sendWindow() const;
  asio::any_io_executor executor() const override;
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
  std::optional<Error> close() override;
  net::Addr localAddr() const override { return {"h2", "test"}; }
  net::Addr remoteAddr() const override { return {"h2", "server"}; }
  void setReadDeadline(net::Deadline at) override { readDeadline_ = at; }
  void setWriteDeadline(net::Deadline) override {}

 private:
  std::shared_ptr<H2TestClient> client_;
  std::shared_ptr<H2TestStreamState> st_;
  bool closed_ = false;
  net::Deadline readDeadline_ = net::kNoDeadline;
};

class H2TestClient : public std::enable_shared_from_this<H2TestClient> {
 public:
  explicit H2TestClient(net::ConnPtr conn);
  ~H2TestClient();
  // Starts the read and write loops.
  void start();
  // Sends the request headers (and, for POST, keeps the body open) and waits for the response
  // headers. The stream's status() tells the answer.
  asio::awaitable<std::shared_ptr<H2TestStream>> request(std::string method, std::string path);
  void close();

 private:
  friend class H2TestStream;
  struct Cb;
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void kick() {
    kicked_ = true;
    wake_.notifyAll();
  }
  void fail();

  net::ConnPtr conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2TestStreamState>> streams_;
  net::Signal wake_;
  bool kicked_ = false;
  bool dead_ = false;
};

}  // namespace vestral::testing
