#include "engine/engine.hpp"

namespace vestral::engine {

Timings timings;
vpnInstance instance;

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
  return std::make_shared<statsConn>(std::move(conn), shared_from_this());
}

asio::awaitable<net::IoResult> statsConn::read(std::span<std::uint8_t> buf) {
  auto r = co_await conn_->read(buf);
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
  if (closed.compare_exchange_strong(expected, true)) stats->activeConns.fetch_sub(1);
  return conn_->close();
}

StatusResponse GetStatusDirect() {
  std::lock_guard lock(instance.mu);
  StatusResponse s;
  if (!instance.running || !instance.stats) return s;
  s.Connected = true;
  s.ServerAddr = instance.cfg ? instance.cfg->Server : "";
  s.LocalAddr = instance.cfg ? instance.cfg->LocalAddr : "";
  s.Uptime = instance.stats->Uptime();
  s.BytesIn = instance.stats->BytesIn();
  s.BytesOut = instance.stats->BytesOut();
  s.ActiveConns = instance.stats->ActiveConns();
  s.TotalConns = instance.stats->TotalConns();
  return s;
}

void InitStats(ConfigPtr cfg) {
  std::lock_guard lock(instance.mu);
  if (!instance.stats) instance.stats = NewStats();
  instance.running = true;
  instance.cfg = std::move(cfg);
}

Profile ResolveProfile(const std::string& fingerprint) {
  for (const char* known : {"chrome", "firefox", "safari", "edge", "random"}) {
    if (fingerprint == known) return fingerprint;
  }
  return "chrome";
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace vestral::engine
