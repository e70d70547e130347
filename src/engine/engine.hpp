// The tunnel engine: the process's tunnel instance, its statistics, the SOCKS5 front, server
// dialing over both carriers, the UDP relay and the self-contained service.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "auth/uuid.hpp"
#include "config/config.hpp"
#include "carrier/h2_transport.hpp"
#include "net/conn.hpp"
#include "net/loop.hpp"
#include "wire/obfs_conn.hpp"
#include "dialer/dialer.hpp"
#include "engine/logger.hpp"

namespace vestral::engine {

using ConfigPtr = std::shared_ptr<const config::ClientConfig>;
using dialer::Profile;

// Waits of the engine. Tests shorten some of them; the product never changes them.
struct Timings {
  std::chrono::milliseconds dialRetryWait{500};
  std::chrono::milliseconds relayLinger{1000};
  std::chrono::milliseconds responseTimeout{10000};
  std::chrono::milliseconds udpReceivePoll{2000};
  std::chrono::milliseconds udpControlPoll{5000};
  std::chrono::milliseconds udpInactivity{120000};
  std::chrono::milliseconds udpWriteTimeout{30000};
};
extern Timings timings;

// Made by NewStats only: wrapped connections keep their Stats alive.
class Stats : public std::enable_shared_from_this<Stats> {
 public:
  Stats();
  std::int64_t BytesIn() const { return bytesIn.load(); }
  std::int64_t BytesOut() const { return bytesOut.load(); }
  std::int64_t ActiveConns() const { return activeConns.load(); }
  std::int64_t TotalConns() const { return totalConns.load(); }
  std::int64_t Uptime() const;
  void Reset();
  net::ConnPtr WrapConn(net::ConnPtr conn);

  std::atomic<std::int64_t> bytesIn{0};
  std::atomic<std::int64_t> bytesOut{0};
  std::atomic<std::int64_t> activeConns{0};
  std::atomic<std::int64_t> totalConns{0};

 private:
  mutable std::mutex mu;
  std::chrono::steady_clock::time_point startTime;
};
std::shared_ptr<Stats> NewStats();

// Counts a client connection's bytes into its Stats; the decrement of activeConns happens once.
class statsConn final : public net::Conn {
 public:
  statsConn(net::ConnPtr conn, std::shared_ptr<Stats> stats)
      : conn_(std::move(conn)), stats(std::move(stats)) {}
  asio::any_io_executor executor() const override { return conn_->executor(); }
  asio::awaitable<net::IoResult> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<net::IoResult> write(std::span<const std::uint8_t> buf) override;
  std::optional<Error> close() override;
  net::Addr localAddr() const override { return conn_->localAddr(); }
  net::Addr remoteAddr() const override { return conn_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { conn_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { conn_->setWriteDeadline(at); }
  void setDeadline(net::Deadline at) override { conn_->setDeadline(at); }
  const net::ConnPtr& wrapped() const { return conn_; }

 private:
  net::ConnPtr conn_;
  std::shared_ptr<Stats> stats;
  std::atomic<bool> closed{false};
};

struct StatusResponse {
  bool Connected = false;
  std::string ServerAddr;
  std::string LocalAddr;
  std::int64_t Uptime = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t ActiveConns = 0;
  std::int64_t TotalConns = 0;
};

// Lanes of independent HTTP/2 transports, used in turn.
class StreamPool {
 public:
  explicit StreamPool(std::vector<std::shared_ptr<carrier::Transport>> transports)
      : transports(std::move(transports)) {}
  std::shared_ptr<carrier::Transport> Pick();
  void Close();

  const std::vector<std::shared_ptr<carrier::Transport>> transports;
  std::atomic<std::uint64_t> next{0};
};

// Counts tasks of the service; Wait blocks a thread other than the loop until none is left.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Engine objects live on the loop; `mu` guards what other threads read (status, service state).
class vpnInstance {
 public:
  std::shared_ptr<carrier::Transport> getH2Transport(const config::ClientConfig& cfg,
                                                   const Profile& profile);
  std::vector<std::shared_ptr<carrier::Transport>> getH2TransportPool(const config::ClientConfig& cfg,
                                                                    const Profile& profile,
                                                                    std::int64_t poolSize);
  std::shared_ptr<carrier::Transport> pickH2Transport(const config::ClientConfig& cfg,
                                                    const Profile& profile);
  std::shared_ptr<StreamPool> getOrInitStreamPool(const config::ClientConfig& cfg,
                                                  const Profile& profile);

  asio::awaitable<void> acceptLoop(std::shared_ptr<std::atomic<bool>> cancelled,
                                   std::shared_ptr<asio::ip::tcp::acceptor> ln);
  asio::awaitable<void> handleConnection(std::shared_ptr<std::atomic<bool>> cancelled,
                                         net::ConnPtr client);
  void trackConn(const net::ConnPtr& conn);
  void untrackConn(const net::ConnPtr& conn);

  std::mutex mu;
  bool running = false;
  std::shared_ptr<std::atomic<bool>> cancel;  // the service's cancellation flag
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::shared_ptr<Stats> stats;
  ConfigPtr cfg;
  auth::UUID uuid;
  Profile profile;

  std::mutex h2TransportMu;
  std::shared_ptr<carrier::Transport> h2Transport;
  std::shared_ptr<const std::vector<std::shared_ptr<carrier::Transport>>> h2Transports;
  std::atomic<std::uint64_t> h2TransportIdx{0};
  std::shared_ptr<StreamPool> streamPool;

  std::mutex pinMu;
  std::string pinnedServerAddr;  // see PinServerAddress

  std::mutex connMu;
  std::set<net::ConnPtr> activeSet;
  WaitGroup wg;

  // The service's own loop, from StartVPN until StopVPN.
  std::unique_ptr<net::LoopThread> loop;
};

extern vpnInstance instance;

// While TUN mode runs, only the server address that received the bypass host route may be
// dialed: any other address the server name resolves to later would be routed into the tunnel
// itself. Every server dial (raw carrier and every HTTP/2 transport) then connects to `hostPort`
// without resolving the name again; TLS server name and Host stay the configured ones. Empty
// unpins.
void PinServerAddress(std::string hostPort);
// Where a dial to the configured `server` connects: the pinned address, else `server`.
std::string serverDialAddress(const std::string& server);

StatusResponse GetStatusDirect();
void InitStats(ConfigPtr cfg);

// "chrome", "firefox", "safari", "edge", "random" as they are; anything else "chrome".
Profile ResolveProfile(const std::string& fingerprint);

// Copies both ways until both directions end; closes neither connection.
asio::awaitable<void> Relay(net::ConnPtr a, net::ConnPtr b);

// Serves one local SOCKS5 client to the end and closes it.
asio::awaitable<void> HandleSOCKS5(net::ConnPtr client, ConfigPtr cfg, auth::UUID uuid,
                                   Profile profile);

struct DialResult {
  net::ConnPtr serverConn;
  std::shared_ptr<wire::ObfsConn> obfsConn;
};
asio::awaitable<Result<DialResult>> DialServer(ConfigPtr cfg, auth::UUID uuid, Profile profile,
                                               std::uint8_t addrType, Bytes destAddr,
                                               std::uint16_t destPort, std::uint8_t command);

// True when both spans are 32 bytes long and equal; every byte pair is looked at.
bool responseHashMatches(ByteView got, ByteView expected);

asio::awaitable<void> handleUDPAssociate(net::ConnPtr clientConn, ConfigPtr cfg, auth::UUID uuid,
                                         Profile profile);

// The self-contained service on a loop thread of its own. Call from threads other than its loop.
std::string StartVPN(const std::string& configJSON);
std::string StopVPN();

}  // namespace vestral::engine
