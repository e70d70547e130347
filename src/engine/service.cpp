/*
 * Offers start, stop and status calls over one process-wide Service record guarded by its mutex.
 * StartVPN decodes JSON, starts an engine through startService and stores it. StopVPN takes the
 * engine out and stops it. GetStatusDirect reports the engine's status, or the counters recorded
 * by InitStats when no engine exists. Results are strings, empty on success.
 */
#include "core/quote.hpp"
#include "engine/engine.hpp"

namespace vestral::engine {

namespace {

// The one engine of the service functions, or the record of InitStats; at most one of the two.
struct Service {
  std::mutex mu;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Stats> initStats;
  std::shared_ptr<const config::ClientConfig> initConfig;

  // A config recorded by InitStats also counts as running, so StartVPN refuses after InitStats.
  bool running() const { return engine || initConfig; }
};

Service& service() {
  // This function-local static is built on first call and shared by every service function.
  static Service s;
  return s;
}

}  // namespace

Result<std::unique_ptr<Engine>> startService(config::ClientConfig cfg, Timings timings) {
  const std::string fingerprint = cfg.Fingerprint;
  auto settings = makeSettings(std::move(cfg));
  if (!settings) return unexpected(errorf("invalid uuid: {}", settings.error()));
  settings->timings = timings;
  // A non-empty fingerprint that the settings did not keep as their profile only triggers a
  // warning; the engine runs with the settings' profile.
  if (!fingerprint.empty() && settings->profile != fingerprint) {
    logger.Warn("unknown fingerprint {}, using chrome", quote(fingerprint));
  }
  auto engine = std::make_unique<Engine>(std::move(*settings));
  const config::ClientConfig& c = engine->config();
  // Listening happens before serve(), so a failed bind returns an error naming the local address
  // and nothing is served.
  if (auto st = engine->listen(); !st) {
    return unexpected(errorf("listen {}: {}", c.LocalAddr, st.error()));
  }
  logger.Info("VPN starting — server: {}, local: {}, transport: {}, fingerprint: {}", c.Server,
              c.LocalAddr, c.Transport, engine->settings().profile);
  engine->serve();
  return engine;
}

void stopService(Engine& engine) {
  logger.Info("VPN stopping...");
  engine.stop();
  logger.Info("VPN stopped");
}

std::string StartVPN(const std::string& configJSON) {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (s.running()) return "vpn is already running";
  auto cfg = config::decodeClientConfig(configJSON);
  if (!cfg) return fmt::format("invalid config JSON: {}", cfg.error());
  auto engine = startService(std::move(*cfg));
  if (!engine) return engine.error().message();
  s.engine = std::move(*engine);
  return "";
}

std::string StopVPN() {
  Service& s = service();
  std::unique_ptr<Engine> engine;
  {
    std::lock_guard lock(s.mu);
    if (!s.engine) return "vpn is not running";
    // Moving the engine out under the lock makes a concurrent StopVPN report "not running" while
    // this one is still stopping.
    engine = std::move(s.engine);
  }
  // Not under the lock: waiting for the tasks must not hold up status calls meanwhile.
  stopService(*engine);
  return "";
}

StatusResponse GetStatusDirect() {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (s.engine) return s.engine->status();
  // Without an engine, a config from InitStats yields a status built from the InitStats counters;
  // with neither, the result is a default StatusResponse.
  if (s.initConfig) return statusOf(*s.initStats, *s.initConfig);
  return {};
}

void InitStats(std::shared_ptr<const config::ClientConfig> cfg) {
  Service& s = service();
  std::lock_guard lock(s.mu);
  if (s.engine) return;
  // initStats is created once and kept, so its counters and uptime carry on when InitStats is
  // called again with a new config.
  if (!s.initStats) s.initStats = NewStats();
  s.initConfig = std::move(cfg);
}

}  // namespace vestral::engine
