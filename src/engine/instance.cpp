/*
 * Keeps tunnel traffic counters. Stats holds atomic byte and connection counts, plus a start time
 * guarded by its mutex. WrapConn hands out statsConn wrappers that add each read's and write's
 * byte count and give up their active slot on close. statusOf copies these counters, with the
 * config's addresses, into a status record. WaitGroup blocks waiters until its count comes back to
 * zero.
 */
#include "engine/engine.hpp"

namespace vestral::engine {

Stats::Stats() : startTime(std::chrono::steady_clock::now()) {}

std::shared_ptr<Stats> NewStats() {
  return std::make_shared<Stats>();
}

std::int64_t Stats::Uptime() const {
  std::lock_guard lock(mu);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          startTime)
      .count();
}

void Stats::Reset() {
  bytesIn.store(0);
  bytesOut.store(0);
  activeConns.store(0);
  totalConns.store(0);
  std::lock_guard lock(mu);
  startTime = std::chrono::steady_clock::now();
}

net::ConnPtr Stats::WrapConn(net::ConnPtr conn) {
  activeConns.fetch_add(1);
  totalConns.fetch_add(1);
  // shared_from_this requires the Stats to be owned by a shared_ptr, as NewStats makes it, and
  // each wrapper keeps its Stats alive.
  return std::make_shared<statsConn>(std::move(conn), shared_from_this());
}

asio::awaitable<net::IoResult> statsConn::read(std::span<std::uint8_t> buf) {
  auto r = co_await conn_->read(buf);
  // Only positive counts are added, so an empty or failed read leaves bytesIn unchanged.
  if (r.n > 0) stats->bytesIn.fetch_add(static_cast<std::int64_t>(r.n));
  co_return r;
}

asio::awaitable<net::IoResult> statsConn::write(std::span<const std::uint8_t> buf) {
  auto r = co_await conn_->write(buf);
  if (r.n > 0) stats->bytesOut.fetch_add(static_cast<std::int64_t>(r.n));
  co_return r;
}

std::optional<Error> statsConn::close() {
  bool expected = false;
  // Only the first close swaps the flag from false to true and decrements activeConns; the inner
  // close still runs on every call.
  if (closed.compare_exchange_strong(expected, true)) stats->activeConns.fetch_sub(1);
  return conn_->close();
}

StatusResponse statusOf(const Stats& stats, const config::ClientConfig& cfg) {
  StatusResponse s;
  s.Connected = true;
  s.ServerAddr = cfg.Server;
  s.LocalAddr = cfg.LocalAddr;
  s.Uptime = stats.Uptime();
  s.BytesIn = stats.BytesIn();
  s.BytesOut = stats.BytesOut();
  s.ActiveConns = stats.ActiveConns();
  s.TotalConns = stats.TotalConns();
  return s;
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Waiters wake whenever the count lands on zero; e.g. add(2) then add(-1) twice wakes them on
  // the second call.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace vestral::engine
