/*
 * Lists the routes of the configured subscription, optionally with a timed plain TCP connect to
 * each, or hands off to a route check. buildRouteInfos turns each SubRoute into a RouteInfo
 * holding the host to show and pingMs -1. measureRoutes then runs pingWorker coroutines on one
 * local io_context: each takes the next index and makes kPingAttempts timed connects, and the
 * median becomes pingMs. recommendedRoutes marks the fastest measured direct route and the fastest
 * hopped route, and routeLine renders each entry.
 */
#include <algorithm>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/routes.hpp"
#include "core/quote.hpp"
#include "net/address.hpp"
#include "net/tcp_conn.hpp"

namespace vestral::cli {
namespace {

// A route whose name contains this arrow counts as hopped; recommendedRoutes ranks hopped and
// direct routes apart.
constexpr std::string_view kArrow = "→";
// Each route gets this many connects; the median of those that succeed is its ping.
constexpr int kPingAttempts = 3;

// The host of host:port, or the whole text when it has no such form or an empty host.
std::string hostOf(const std::string& server) {
  const auto hp = net::splitHostPort(server);
  if (!hp || hp->host.empty()) return server;
  return hp->host;
}

// One plain TCP connection, name resolution included in the limit; closed at once. Proxy
// settings of the environment have no say in it.
asio::awaitable<std::optional<double>> connectTimeMs(const std::string& server,
                                                     std::chrono::milliseconds limit) {
  // The clock starts before dialTcp, so name resolution counts toward both the limit and the
  // measured time.
  const auto start = std::chrono::steady_clock::now();
  auto conn = co_await net::dialTcp(server, {.deadline = net::deadlineAfter(limit)});
  if (!conn) co_return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (void)(*conn)->close();
  co_return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<void> measureRoute(RouteInfo& info, std::chrono::milliseconds limit) {
  // Routes without a config or server, or whose server is not host:port, stay unmeasured with
  // pingMs still -1 from buildRouteInfos.
  if (!info.route.Config || info.route.Config->Server.empty()) co_return;
  const std::string& server = info.route.Config->Server;
  if (!net::splitHostPort(server)) co_return;
  std::vector<double> kept;
  for (int k = 0; k < kPingAttempts; ++k) {
    // Failed attempts are dropped rather than counted, so one success out of three still yields a
    // ping.
    if (auto ms = co_await connectTimeMs(server, limit)) kept.push_back(*ms);
  }
  info.pingMs = pickPing(std::move(kept));
}

// Takes the next unmeasured route until none is left; `next` is shared by the workers of one
// loop, so no more than their number of routes are measured at a time.
asio::awaitable<void> pingWorker(std::vector<RouteInfo>& infos, std::size_t& next,
                                 std::chrono::milliseconds limit) {
  // The index is taken on a line of its own: clang reads a post-increment inside a co_await
  // argument as unsequenced.
  while (next < infos.size()) {
    RouteInfo& info = infos[next++];
    co_await measureRoute(info, limit);
  }
}

}  // namespace

bool isHoppedRoute(const SubRoute& r) {
  return r.Name.find(kArrow) != std::string::npos;
}

std::vector<RouteInfo> buildRouteInfos(const std::vector<SubRoute>& routes) {
  std::vector<RouteInfo> infos;
  infos.reserve(routes.size());
  for (const auto& r : routes) {
    // pingMs starts at -1, the mark of an unmeasured or unreachable route, which routeLine shows
    // as a timeout.
    RouteInfo info{r, {}, -1};
    // An exit IP given by the subscription is shown instead of the entry server's host; with
    // neither, serverHost stays empty.
    if (!r.ExitIP.empty()) {
      info.serverHost = r.ExitIP;
    } else if (r.Config && !r.Config->Server.empty()) {
      const auto hp = net::splitHostPort(r.Config->Server);
      info.serverHost = hp ? hp->host : r.Config->Server;
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

double pickPing(std::vector<double> timesMs) {
  // No successful attempt gives -1, the unreachable mark.
  if (timesMs.empty()) return -1;
  std::sort(timesMs.begin(), timesMs.end());
  // The median, or the upper middle for an even count: {40, 10, 30, 20} sorts to 10,20,30,40, and
  // index 4/2 = 2 gives 30.
  return timesMs[timesMs.size() / 2];
}

void measureRoutes(std::vector<RouteInfo>& infos, std::chrono::milliseconds attemptTimeout,
                   std::size_t parallel) {
  asio::io_context ctx;
  std::size_t next = 0;
  // At least one worker, but no more than there are routes; with no routes no worker starts and
  // run() returns at once.
  const std::size_t workers = std::min(std::max<std::size_t>(parallel, 1), infos.size());
  for (std::size_t k = 0; k < workers; ++k) {
    // All workers run on the thread that calls run(), so they interleave only at co_await points
    // while sharing next.
    asio::co_spawn(ctx, pingWorker(infos, next, attemptTimeout), asio::detached);
  }
  ctx.run();
}

std::vector<bool> recommendedRoutes(const std::vector<RouteInfo>& infos) {
  std::vector<bool> out(infos.size(), false);
  int best[2] = {-1, -1};  // direct, hopped
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (infos[i].pingMs < 0) continue;
    int& b = best[isHoppedRoute(infos[i].route) ? 1 : 0];
    // A strictly smaller time wins, so when two routes both take 12 ms the earlier index stays
    // recommended.
    if (b < 0 || infos[i].pingMs < infos[static_cast<std::size_t>(b)].pingMs)
      b = static_cast<int>(i);
  }
  for (int b : best) {
    if (b >= 0) out[static_cast<std::size_t>(b)] = true;
  }
  return out;
}

std::string routeLine(std::size_t number, const RouteInfo& info, bool withPing, bool recommended) {
  const SubRoute& r = info.route;
  std::string line =
      fmt::format("  {}. {} ({})", number, escapeControls(r.Name), escapeControls(r.ID));
  if (r.Config && !r.Config->Server.empty()) {
    const std::string entry = hostOf(r.Config->Server);
    // Shown as entry → exit only when the exit differs from the entry host; entry host h with exit
    // IP x gives [h → x].
    if (!info.serverHost.empty() && info.serverHost != entry) {
      line += fmt::format(" [{} → {}]", escapeControls(entry), escapeControls(info.serverHost));
    } else {
      line += fmt::format(" [{}]", escapeControls(entry));
    }
  } else if (!info.serverHost.empty()) {
    line += fmt::format(" — {}", escapeControls(info.serverHost));
  }
  if (withPing) {
    if (info.pingMs >= 0) {
      line += fmt::format("  [tcp: {}ms]", static_cast<long long>(info.pingMs));
    } else {
      line += "  [timeout]";
    }
    if (recommended) line += "  ⭐ recommended";
  }
  return line;
}

void cmdRoutes() {
  std::string configPath;
  bool ping = false;
  bool check = false;
  const auto args = commandArgs();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      if (i + 1 >= args.size()) fail("usage: vestral routes [-c config.json] [--ping] [--check]\n");
      configPath = args[++i];
    } else if (args[i] == "--ping") {
      ping = true;
    } else if (args[i] == "--check") {
      check = true;
    } else {
      fail("unknown flag: {}\n", args[i]);
    }
  }
  if (ping && check) fail("--ping and --check are mutually exclusive\n");
  if (configPath.empty()) configPath = defaultConfigPath();
  auto cfg = config::LoadClientConfig(configPath);
  if (!cfg) {
    // Only a missing file may be answered with setup, which would replace it.
    fail("failed to load config: {}\n{}", cfg.error(),
         configFileMissing(configPath) ? "\nRun 'vestral setup' to create a config file.\n" : "");
  }
  if (cfg->Subscription.empty()) {
    fail("no subscription configured\nset up with: vestral setup sub://domain/uuid\n");
  }
  fmt::print("Fetching routes from subscription...\n");
  std::fflush(stdout);
  auto routes = fetchSubscription(cfg->Subscription);
  if (!routes) fail("failed to fetch routes: {}\n", escapeControls(routes.error().message()));
  // The check replaces the listing entirely and uses the IP echo host from the build settings.
  if (check) {
    cmdRoutesCheck(*routes, fmt::format("https://{}/ip", build::kIPEchoHost));
    return;
  }
  auto infos = buildRouteInfos(*routes);
  std::vector<bool> recommended(infos.size(), false);
  if (ping) {
    fmt::print("Measuring latency...\n");
    std::fflush(stdout);
    measureRoutes(infos, std::chrono::seconds(5));
    recommended = recommendedRoutes(infos);
  }
  fmt::print("\nAvailable routes:\n");
  for (std::size_t i = 0; i < infos.size(); ++i) {
    fmt::print("{}\n", routeLine(i + 1, infos[i], ping, recommended[i]));
  }
  if (ping) {
    // The legend is printed only when at least one route got a star, which is not the case when
    // every route timed out.
    if (std::find(recommended.begin(), recommended.end(), true) != recommended.end()) {
      fmt::print("\nLegend: ⭐ = lowest latency in its category\n");
    }
  } else {
    fmt::print("\nTip: use --ping to measure latency to each route\n");
  }
  std::fflush(stdout);
}

}  // namespace vestral::cli
