// The tunnel engine. One `Engine` object owns everything a running tunnel needs: its loop, the
// traffic statistics, the SOCKS5 listener and the tasks serving its clients, the HTTP/2
// transports, the timings and the TUN-mode server pin. It is made from one `Settings` value in
// which every default is already decided (`makeSettings`). The connect command, the routes
// command's check and the service functions (StartVPN, StopVPN, GetStatusDirect, InitStats) all
// drive such an object; nothing of a running tunnel lives in process-wide state.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "auth/uuid.hpp"
#include "carrier/h2_transport.hpp"
#include "carrier/raw_spare.hpp"
#include "config/config.hpp"
#include "dialer/dialer.hpp"
#include "engine/logger.hpp"
#include "net/co_sync.hpp"
#include "net/conn.hpp"
#include "net/loop.hpp"
#include "wire/handshake.hpp"
#include "wire/obfs_conn.hpp"
#include "wire/relay_copy.hpp"

namespace vestral::engine {

using dialer::Profile;

// Waits of the engine. Tests shorten some of them through their Settings.
struct Timings {
  std::chrono::milliseconds socksHandshake{10000};  // for the greeting, then for the request
  std::chrono::milliseconds dialRetryWait{500};
  // How long a relay whose one direction has ended may stay idle before it ends.
  std::chrono::milliseconds tunnelIdle{wire::kTunnelIdle};
  // The whole set-up of one tunnel stream: TCP, TLS, the cover request or HTTP/2 stream, the
  // handshake and the server's answer to it. For a CONNECT it covers every attempt.
  std::chrono::milliseconds tunnelSetup{dialer::kDefaultDialTimeout};
  // How long the warm raw-carrier connection kept ahead waits to be used; 0: none is kept.
  std::chrono::milliseconds rawSpareIdle{carrier::kSpareIdle};
  std::chrono::milliseconds udpReceivePoll{2000};
  std::chrono::milliseconds udpControlPoll{5000};
  std::chrono::milliseconds udpInactivity{120000};
  std::chrono::milliseconds udpWriteTimeout{30000};
};

// HTTP/2 transports shared round-robin when a configuration names no strategy of its own.
inline constexpr std::int64_t kDefaultH2PoolSize = 4;

// What an engine runs with; made by makeSettings, so every default is filled in.
struct Settings {
  // localAddr, transport, h2PoolSize and h2Dedicated decided; read-only while the engine runs.
  config::ClientConfig config;
  auth::UUID uuid;  // parsed from config.UUID
  Profile profile;  // resolved from config.Fingerprint
  Timings timings;
};

// The one place the engine's defaults are decided, the same for a configuration file, a
// subscription route and the service: an empty localAddr is "127.0.0.1:1080", an empty transport
// "raw", an h2PoolSize of exactly 0 is kDefaultH2PoolSize (a negative one stays), an unset
// h2Dedicated is true. The error is the identity's parse error.
Result<Settings> makeSettings(config::ClientConfig cfg);

// A name of dialer::profileMap as it is; anything else "chrome".
Profile ResolveProfile(const std::string& fingerprint);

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
  std::size_t readyBytes() const override { return conn_->readyBytes(); }
  std::optional<Error> close() override;
  net::Addr localAddr() const override { return conn_->localAddr(); }
  net::Addr remoteAddr() const override { return conn_->remoteAddr(); }
  void setReadDeadline(net::Deadline at) override { conn_->setReadDeadline(at); }
  void setWriteDeadline(net::Deadline at) override { conn_->setWriteDeadline(at); }
  void setDeadline(net::Deadline at) override { conn_->setDeadline(at); }
  bool supportsCloseWrite() const override { return conn_->supportsCloseWrite(); }
  asio::awaitable<std::optional<Error>> closeWrite() override { return conn_->closeWrite(); }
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

// A connected snapshot of `stats` for `cfg`.
StatusResponse statusOf(const Stats& stats, const config::ClientConfig& cfg);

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

// Counts tasks; wait blocks a thread other than the loop until none is left.
class WaitGroup {
 public:
  void add(int n);
  void done() { add(-1); }
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

struct DialResult {
  net::ConnPtr serverConn;
  std::shared_ptr<wire::ObfsConn> obfsConn;
};

// True when both spans are 32 bytes long and equal; every byte pair is looked at.
bool responseHashMatches(ByteView got, ByteView expected);

// Thread rules: the public functions without "on the loop" are for threads other than the
// loop's; the handlers and transport functions run on the loop, which is the only place that
// touches listener, client connections and transports, so those need no lock.
class Engine {
 public:
  explicit Engine(Settings settings);
  // stop(); then the loop ends, and what is left on it (idle transport connections, timers) goes.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Settings& settings() const { return settings_; }
  const config::ClientConfig& config() const { return settings_.config; }
  const Timings& timings() const { return settings_.timings; }
  asio::io_context& loop() { return loop_.context(); }

  // Opens the SOCKS5 listener on config().LocalAddr. The error is the system's reason ("address
  // already in use"), without the address.
  Status listen();
  // Where the listener is (port 0 in the configuration gets one of the system's choice).
  asio::ip::tcp::endpoint listenEndpoint() const { return listenEndpoint_; }
  // Accepts SOCKS5 clients on the listener, each served by HandleSOCKS5 in a task of its own;
  // status() reports from here on.
  void serve();
  // Closes the listener and every connection being served, closes the idle connections of the
  // HTTP/2 transports and drops them, and returns once every task has ended. Safe to repeat.
  void stop();

  // While TUN mode runs, only the server address that received the bypass host route may be
  // dialed: any other address the server name resolves to later would be routed into the tunnel
  // itself. Every server dial (raw carrier and every HTTP/2 transport) then connects to
  // `hostPort` without resolving the name again; TLS server name and Host stay the configured
  // ones. Empty unpins.
  void pinServerAddress(std::string hostPort);
  // Where a server dial connects: the pinned address, else the configured server.
  std::string serverDialAddress() const;

  // Connected from serve() until stop(); empty otherwise.
  StatusResponse status() const;
  const std::shared_ptr<Stats>& stats() const { return stats_; }

  // On the loop: serves one local SOCKS5 client to the end and closes it.
  asio::awaitable<void> HandleSOCKS5(net::ConnPtr client);
  // On the loop: one authenticated tunnel stream to the server for one destination, set up
  // before `deadline` (none: timings().tunnelSetup from now) or given up with a timeout error.
  asio::awaitable<Result<DialResult>> DialServer(std::uint8_t addrType, Bytes destAddr,
                                                 std::uint16_t destPort, std::uint8_t command,
                                                 net::Deadline deadline = net::kNoDeadline);
  // On the loop: the UDP relay of one UDP ASSOCIATE control connection.
  asio::awaitable<void> handleUDPAssociate(net::ConnPtr clientConn);

  // On the loop: the HTTP/2 transports, each made on first use from the settings.
  std::shared_ptr<carrier::Transport> getH2Transport();
  std::vector<std::shared_ptr<carrier::Transport>> getH2TransportPool(std::int64_t poolSize);
  std::shared_ptr<carrier::Transport> pickH2Transport();
  std::shared_ptr<StreamPool> getOrInitStreamPool();

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> ln);
  asio::awaitable<void> handleConnection(net::ConnPtr client);
  void trackConn(const net::ConnPtr& conn);
  void untrackConn(const net::ConnPtr& conn);
  carrier::DialTLSFunc transportDialer(std::function<void()> logDial);
  carrier::TransportOptions h2Options() const;
  // A carrier for one tunnel stream; `dialedAhead` when it is the warm raw connection, which the
  // server may have closed while it waited.
  struct OpenedCarrier {
    net::ConnPtr conn;
    bool dialedAhead = false;
  };
  asio::awaitable<Result<OpenedCarrier>> openCarrier(net::Deadline deadline, bool takeSpare);
  // An HTTP/2 stream opened as soon as a SOCKS client has greeted: its request and the server's
  // 200 then take the same round trip as the method choice and the SOCKS request.
  struct EarlyCarrier {
    explicit EarlyCarrier(const asio::any_io_executor& ex) : opened(ex) {}
    std::optional<Result<OpenedCarrier>> result;
    bool abandoned = false;  // not wanted (no CONNECT came): closed as soon as it is open
    net::Signal opened;
    void abandon() {
      abandoned = true;
      if (result && *result) (*result)->conn->close();
      result.reset();
    }
  };
  std::shared_ptr<EarlyCarrier> openEarly(net::Deadline deadline);
  asio::awaitable<Result<OpenedCarrier>> takeEarly(EarlyCarrier& early);
  static wire::HandshakePayload handshakeRequest(std::uint8_t addrType, Bytes destAddr,
                                                 std::uint16_t destPort, std::uint8_t command);
  // DialServer over `first` when given, else over a carrier opened now.
  asio::awaitable<Result<DialResult>> dialServerOver(std::optional<Result<OpenedCarrier>> first,
                                                     wire::HandshakePayload payload,
                                                     net::Deadline deadline);
  asio::awaitable<Result<net::ConnPtr>> dialRawTls(net::Deadline deadline);
  asio::awaitable<Result<net::ConnPtr>> dialRawTlsAside(net::Deadline deadline);
  asio::awaitable<Result<net::ConnPtr>> dialRawAhead(net::Deadline deadline);
  // The handshake packet, its answer and the frame stream over `carrier`. `unanswered` tells a
  // carrier that failed before the server said anything.
  asio::awaitable<Result<DialResult>> shakeHands(const net::ConnPtr& carrier,
                                                 const wire::HandshakePayload& payload,
                                                 net::Deadline deadline, bool& unanswered);
  void closeTransports();

  const Settings settings_;
  const std::shared_ptr<Stats> stats_;

  mutable std::mutex stateMu_;  // guards the three below
  std::string pinnedServerAddr_;
  bool serving_ = false;
  bool stopped_ = false;

  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  asio::ip::tcp::endpoint listenEndpoint_;
  std::atomic<bool> stopping_{false};  // tells the accept loop that a failed accept is the end
  asio::steady_timer* acceptPause_ = nullptr;  // the accept loop's wait after a failed accept
  std::set<net::ConnPtr> activeSet_;   // client connections and their tunnel streams
  WaitGroup wg_;                       // the accept task and every connection task

  std::shared_ptr<carrier::Transport> h2Transport_;
  std::shared_ptr<const std::vector<std::shared_ptr<carrier::Transport>>> h2Transports_;
  std::uint64_t h2TransportIdx_ = 0;
  std::shared_ptr<StreamPool> streamPool_;
  std::unique_ptr<carrier::RawSpare> rawSpare_;

  // Last, so that it ends first: tasks still on it are destroyed while what they use exists.
  net::LoopThread loop_;
  // Where the warm raw connection is dialed, beside the loop rather than between its reads and
  // writes. Made on first use, on the loop; ended after it by stop(), so the loop's tasks that
  // wait for a dial here are never left waiting on a loop that is gone.
  std::unique_ptr<net::LoopThread> spareLoop_;
};

// The self-contained service on an engine of its own: settings, listener, accept loop. The error
// texts are StartVPN's: "invalid uuid: %v", "listen %s: %v"; an unknown fingerprint is a warning.
Result<std::unique_ptr<Engine>> startService(config::ClientConfig cfg, Timings timings = {});
// Stops such a service, logging as StopVPN does.
void stopService(Engine& engine);

// The service functions over one engine that this layer owns. Callable from any thread but the
// engine's loop.
std::string StartVPN(const std::string& configJSON);
std::string StopVPN();
StatusResponse GetStatusDirect();
// Records statistics for `cfg` and marks the service running without a listener of its own; a
// later call keeps the statistics. For a caller that serves clients itself.
void InitStats(std::shared_ptr<const config::ClientConfig> cfg);

}  // namespace vestral::engine
