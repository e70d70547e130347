/*
 * Opens a TLS connection to a server. It dials TCP with no-delay set and fixed socket buffers,
 * then builds a client engine whose hello follows a named profile, with the caller's ALPN list if
 * one is given. Finally it runs the handshake. A single deadline derived from the timeout covers
 * both the dial and the handshake, and it is cleared once the handshake succeeds. A failure after
 * the TCP dial closes the connection, and every failure is wrapped with its stage and the address.
 */
#include "dialer/dialer.hpp"

#include "core/random.hpp"
#include "net/tcp_conn.hpp"
#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"

namespace vestral::dialer {

const std::map<Profile, tls::ProfileId> profileMap = {
    {"chrome", tls::ProfileId::kChrome},   // Chrome 133
    {"firefox", tls::ProfileId::kFirefox}, // Firefox 120
    {"safari", tls::ProfileId::kSafari},   // Safari 16.0
    {"edge", tls::ProfileId::kEdge},       // Edge 85
    {"random", tls::ProfileId::kRandom},   // fresh random hello per dial
    {"chrome156", tls::ProfileId::kChrome156},    // Chromium 156
    {"firefox153", tls::ProfileId::kFirefox153},  // Firefox ESR 153
};

// An unknown or empty profile name falls back to kChrome instead of failing.
tls::ProfileId resolveProfile(const Profile& profile) {
  auto it = profileMap.find(profile);
  return it == profileMap.end() ? tls::ProfileId::kChrome : it->second;
}

std::optional<HelloSpec> alpnSpec(const std::vector<std::string>& alpn, tls::ProfileId baseID) {
  // Every profile's hello is built from a table, so a hello layout always exists; the builder
  // replaces the first ALPN extension's list in place or appends one.
  return HelloSpec{baseID, alpn};
}

namespace {

Status applySpec(const HelloSpec& spec) {
  std::size_t total = 0;
  for (const auto& p : spec.alpn) {
    // Each protocol name is written after a one-byte length, hence 1 to 255 bytes; total counts
    // that length byte as well.
    if (p.empty() || p.size() > 255) return unexpected(errorf("alpn protocol {:?} must be 1 to 255 bytes long", p));
    total += 1 + p.size();
  }
  // The whole list must stay within 0xffff - 2 bytes, e.g. "h2" and "http/1.1" give 3 + 9 = 12.
  if (total > 0xffff - 2) return unexpected(Error("alpn protocol list too long"));
  return {};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<tls::TlsConn>>> DialWithTimeout(std::string addr, Config cfg,
                                                                       std::chrono::nanoseconds timeout) {
  // An absolute deadline means the timeout bounds the whole dial, not each step on its own.
  const net::Deadline deadline = net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(timeout);
  auto tcp = co_await net::dialTcp(addr, net::DialOptions{.deadline = deadline,
                                                          .noDelay = true,
                                                          .sendBuffer = kSocketBufferBytes,
                                                          .receiveBuffer = kSocketBufferBytes});
  if (!tcp) co_return unexpected(wrapf(tcp.error(), "tcp dial {}", addr));

  const tls::ProfileId id = resolveProfile(cfg.Profile);
  tls::ClientSettings settings{.serverName = cfg.ServerName,
                               .alpn = std::nullopt,
                               .insecure = cfg.Insecure,
                               .verifier = tls::systemTrust(),
                               .clock = tls::systemClock()};
  // With no ALPN given, settings.alpn stays unset and no spec is checked.
  if (!cfg.ALPN.empty()) {
    if (auto spec = alpnSpec(cfg.ALPN, id)) {
      if (auto s = applySpec(*spec); !s) {
        (*tcp)->close();
        co_return unexpected(wrapf(s.error(), "apply fingerprinted hello spec"));
      }
      settings.alpn = spec->alpn;
    }
  }
  auto& random = systemRandom();
  // The hello builder and the engine draw from the same random source.
  auto engine = std::make_unique<tls::ClientEngine>(std::move(settings), tls::makeHelloBuilder(id, random), random);
  auto conn = std::make_shared<tls::TlsConn>(*tcp, std::move(engine));
  conn->setDeadline(deadline);
  if (auto s = co_await conn->handshake(); !s) {
    conn->close();
    co_return unexpected(wrapf(s.error(), "fingerprinted tls handshake to {}", addr));
  }
  // Cleared so the dial's deadline does not cut off later reads and writes on the returned
  // connection.
  conn->setDeadline(net::kNoDeadline);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<tls::TlsConn>>> Dial(std::string addr, Config cfg) {
  co_return co_await DialWithTimeout(std::move(addr), std::move(cfg), kDefaultDialTimeout);
}

}  // namespace vestral::dialer
