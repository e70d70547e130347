// vestral-server -c <config.json>, and the operator commands of admin.hpp
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "admin.hpp"
#include "config.hpp"
#include "log/log.hpp"
#include "server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vestral-server -c <config.json>\n"
    "\n"
    "Runs the tunnel server described by the configuration file (JSON):\n"
    "  listen    address and port to listen on (default \"0.0.0.0:443\")\n"
    "  cert, key PEM certificate chain and private key\n"
    "  users     list of user UUIDs\n"
    "  h2Path    HTTP/2 tunnel path (default \"/api/v1/sync\")\n"
    "  decoy     directory of the site shown to everything else (default: a built-in page)\n"
    "  workers   event loops (default: one per core)\n"
    "  logLevel  debug, info, warn or error (default info)\n"
    "  holdMs    [min, max] milliseconds a refused connection is held before closing\n";

}  // namespace

int main(int argc, char** argv) {
  if (auto status = vestral::server::admin::run(argc, argv)) return *status;
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(vestral::server::admin::kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      std::fputs(vestral::server::admin::kUsage, stderr);
      return 1;
    }
  }
  if (configPath.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }

  vestral::log::Logger logger("vestral-server");
  auto cfg = vestral::server::loadServerConfig(configPath);
  if (!cfg) {
    std::fprintf(stderr, "vestral-server: %s\n", cfg.error().message().c_str());
    return 1;
  }
  logger.SetLevel(cfg->logLevel);
  const std::size_t users = cfg->users.size();

  // Signals go to the main thread alone, which waits for them below; workers never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers of 128 KiB and more get pages of their own, returned when freed: glibc would
  // otherwise raise this threshold after the first such free, and the buffers of a burst of
  // busy tunnels would stay resident as free heap for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  auto server = vestral::server::Server::create(std::move(*cfg), logger);
  if (!server) {
    std::fprintf(stderr, "vestral-server: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->start();
  logger.Info("listening on port {} with {} worker(s), {} user(s)", (*server)->port(),
              (*server)->workers(), users);

  int sig = 0;
  sigwait(&signals, &sig);
  logger.Info("received {}, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->stop();
  logger.Info("stopped");
  return 0;
}
