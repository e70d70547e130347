/*
 * Implements Conn over an asio TCP socket, along with dialing and handing a socket's descriptor
 * between loops. Each read, wait and write brackets its asio operation with that direction's
 * DeadlineTimer begin and end and binds the timer's cancellation slot. ioError maps every failure,
 * in order of precedence, to a closed, timeout, end-of-stream or system error. detach releases the
 * descriptor into a DetachedSocket, which owns it until adopt wraps it in a new TcpConn on another
 * executor. dialTcp resolves unless given an IP literal and connects under one overall deadline.
 */
#include "net/tcp_conn.hpp"

#include <cctype>

#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/address.hpp"

namespace vestral::net {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Addr toAddr(const asio::ip::tcp::endpoint& ep) {
  // An IPv6 address prints with colons, so joinHostPort brackets it, as in "[::1]:443".
  return Addr{"tcp", joinHostPort(ep.address().to_string(), std::to_string(ep.port()))};
}

}  // namespace

std::string systemMessage(const asio::error_code& ec) {
  std::string text = ec.message();
  // Only the first character is lowered, so "Connection refused" reads "connection refused" after
  // a colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

TcpConn::TcpConn(asio::ip::tcp::socket socket)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      readDeadline_(executor_),
      writeDeadline_(executor_) {
  asio::error_code ec;
  // A failed lookup leaves the address empty; remote_endpoint fails, for example, on an
  // unconnected socket.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = toAddr(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = toAddr(ep);
}

TcpConn::~TcpConn() { close(); }

Result<DetachedSocket> TcpConn::detach() {
  if (closed_) return unexpected(ioError("detach", {}, false));
  asio::error_code ec;
  // adopt needs the protocol, IPv4 or IPv6, to assign the descriptor to a new socket.
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return unexpected(Error(fmt::format("detach tcp {}: {}", local_.address, systemMessage(ec))));
  // Clearing both deadlines cancels any running timer before the descriptor leaves.
  readDeadline_.set(kNoDeadline);
  writeDeadline_.set(kNoDeadline);
  const int fd = socket_.release(ec);
  if (ec) return unexpected(Error(fmt::format("detach tcp {}: {}", local_.address, systemMessage(ec))));
  // From here, read, write and close report a closed connection, and the destructor's close does
  // not touch the released descriptor.
  closed_ = true;
  return DetachedSocket(protocol, fd);
}

DetachedSocket& DetachedSocket::operator=(DetachedSocket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far; the moved-from side keeps -1, so its destructor closes
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    protocol_ = other.protocol_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DetachedSocket::~DetachedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<TcpConn>> DetachedSocket::adopt(const asio::any_io_executor& ex) {
  if (fd_ < 0) return unexpected(Error::closed("adopt tcp: no socket"));
  asio::ip::tcp::socket socket(ex);
  asio::error_code ec;
  socket.assign(protocol_, fd_, ec);
  if (ec) return unexpected(Error(fmt::format("adopt tcp: {}", systemMessage(ec))));
  // Cleared only after assign succeeds; on failure this object still owns the descriptor and its
  // destructor closes it.
  fd_ = -1;
  return std::make_shared<TcpConn>(std::move(socket));
}

// Closed takes precedence over a fired deadline, so an operation aborted by close reports the
// closed connection rather than a timeout.
Error TcpConn::ioError(std::string_view op, const asio::error_code& ec, bool deadlineFired) const {
  if (closed_) return Error::closed(fmt::format("{} tcp {}: use of closed network connection", op, local_.address));
  if (deadlineFired) return Error::timeout(fmt::format("{} tcp {}->{}: i/o timeout", op, local_.address, remote_.address));
  if (ec == asio::error::eof) return Error::endOfStream();
  return Error(fmt::format("{} tcp {}->{}: {}", op, local_.address, remote_.address, systemMessage(ec)));
}

asio::awaitable<IoResult> TcpConn::read(std::span<std::uint8_t> buf) {
  if (closed_) co_return IoResult{0, ioError("read", {}, false)};
  if (!readDeadline_.begin()) co_return IoResult{0, ioError("read", {}, true)};
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(readDeadline_.slot(), kTuple));
  readDeadline_.end();
  // An error is reported only when nothing was read; with n > 0 the bytes are returned and the
  // next read meets the error.
  if (ec && n == 0) co_return IoResult{0, ioError("read", ec, readDeadline_.fired())};
  // A read that did not fill the buffer most likely emptied the socket: 1000 bytes into 4096 sets
  // drained_, and waitReadable then waits at once.
  drained_ = n < buf.size();
  co_return IoResult{n, std::nullopt};
}

asio::awaitable<std::optional<Error>> TcpConn::waitReadable() {
  if (closed_) co_return ioError("read", {}, false);
  // After a read that left bytes behind, asking first saves a trip through the reactor; after
  // one that emptied the socket the answer is nearly always no.
  asio::error_code ec;
  // A failing available() returns 0, which falls through to the wait.
  if (!drained_ && socket_.available(ec) > 0) co_return std::nullopt;
  if (!readDeadline_.begin()) co_return ioError("read", {}, true);
  auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                           asio::bind_cancellation_slot(readDeadline_.slot(), kTuple));
  readDeadline_.end();
  if (wec) co_return ioError("read", wec, readDeadline_.fired());
  // Data has arrived, so the next call asks available() first.
  drained_ = false;
  co_return std::nullopt;
}

asio::awaitable<IoResult> TcpConn::write(std::span<const std::uint8_t> buf) {
  if (closed_) co_return IoResult{0, ioError("write", {}, false)};
  if (!writeDeadline_.begin()) co_return IoResult{0, ioError("write", {}, true)};
  auto [ec, n] = co_await asio::async_write(
      socket_, asio::buffer(buf.data(), buf.size()), asio::bind_cancellation_slot(writeDeadline_.slot(), kTuple));
  writeDeadline_.end();
  // n tells how much of buf went out before the failure.
  if (ec) co_return IoResult{n, ioError("write", ec, writeDeadline_.fired())};
  co_return IoResult{n, std::nullopt};
}

std::optional<Error> TcpConn::close() {
  if (closed_) return ioError("close", {}, false);
  closed_ = true;
  readDeadline_.set(kNoDeadline);
  writeDeadline_.set(kNoDeadline);
  asio::error_code ec;
  // Shutdown errors are ignored; an unconnected socket fails it and is closed all the same.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  return std::nullopt;
}

asio::awaitable<std::optional<Error>> TcpConn::closeWrite() {
  if (closed_) co_return ioError("close write", {}, false);
  asio::error_code ec;
  // Ends only the sending direction; reads go on until the peer closes.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return ioError("close write", ec, false);
  co_return std::nullopt;
}

asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTcp(std::string_view host, unsigned short port,
                                                          DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string target = joinHostPort(host, std::to_string(port));
  const auto fail = [&](std::string reason, bool timeout) {
    std::string text = fmt::format("dial tcp {}: {}", target, reason);
    return unexpected(timeout ? Error::timeout(std::move(text)) : Error(std::move(text)));
  };
  // A deadline already past fails before any lookup or socket work.
  if (options.deadline != kNoDeadline && Clock::now() >= options.deadline) co_return fail("i/o timeout", true);

  // One timer bounds resolution and every connect attempt; on expiry it aborts what is under way.
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  auto expired = std::make_shared<bool>(false);
  if (options.deadline != kNoDeadline) {
    timer.expires_at(options.deadline);
    // Every return cancels the timer through TimerStop, so a still-waiting handler gets an error
    // and returns without touching resolver or socket.
    timer.async_wait([&, expired](asio::error_code ec) {
      if (ec) return;
      *expired = true;
      resolver.cancel();
      asio::error_code ignored;
      socket.close(ignored);
    });
  }
  struct TimerStop {
    asio::steady_timer& t;
    ~TimerStop() { t.cancel(); }
  } stop{timer};

  asio::ip::tcp::resolver::results_type endpoints;
  asio::error_code ec;
  // An IP literal skips the resolver and becomes the only endpoint.
  if (auto literal = asio::ip::make_address(std::string(host), ec); !ec) {
    endpoints = asio::ip::tcp::resolver::results_type::create(asio::ip::tcp::endpoint(literal, port),
                                                               std::string(host), std::to_string(port));
  } else {
    auto [rec, results] = co_await resolver.async_resolve(std::string(host), std::to_string(port), kTuple);
    // Checked before rec, since an expiry makes the lookup fail with an abort error.
    if (*expired) co_return fail("i/o timeout", true);
    if (rec) co_return fail(fmt::format("lookup {}: {}", host, systemMessage(rec)), false);
    endpoints = std::move(results);
  }
  // Tries each endpoint in turn until one connects; closing the socket on expiry ends every
  // remaining attempt.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (*expired) co_return fail("i/o timeout", true);
  if (cec) co_return fail("connect: " + systemMessage(cec), false);
  (void)ep;

  asio::error_code ignored;
  // Option failures are ignored and leave the system's defaults; a buffer size of 0 or less keeps
  // the default too.
  socket.set_option(asio::ip::tcp::no_delay(options.noDelay), ignored);
  if (options.sendBuffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.sendBuffer), ignored);
  if (options.receiveBuffer > 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ignored);
  }
  co_return std::make_shared<TcpConn>(std::move(socket));
}

asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTcp(std::string_view address, DialOptions options) {
  auto hp = splitHostPort(address);
  // Parse errors gain the dial context, for example "dial tcp h: address h: missing port in
  // address".
  if (!hp) co_return unexpected(wrapf(hp.error(), "dial tcp {}", address));
  auto port = parsePort(hp->port);
  if (!port) co_return unexpected(wrapf(port.error(), "dial tcp {}", address));
  co_return co_await dialTcp(hp->host, *port, options);
}

}  // namespace vestral::net
