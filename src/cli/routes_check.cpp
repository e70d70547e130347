/*
 * Checks each subscription route end to end. A temporary tunnel is started for the route, an echo
 * URL is fetched through its local SOCKS5 listener, and the reply's origin field is reported as
 * the exit address, together with the time until the response headers arrived. StopOnExit ties the
 * tunnel's shutdown to scope, so it runs on every return after a successful start.
 */
#include <array>
#include <thread>

#include "cli/cli.hpp"
#include "cli/routes.hpp"
#include "core/quote.hpp"
#include "json/json.hpp"
#include "platform/https/https_client.hpp"
#include "engine/engine.hpp"

namespace vestral::cli {
namespace {

constexpr std::chrono::seconds kCheckTimeout{15};
constexpr std::size_t kMaxEchoBytes = 64u << 10;

// Every way out of a check that started its tunnel stops it again.
struct StopOnExit {
  // Referenced, not owned: the engine must outlive the guard, which holds for the tunnel result in
  // checkRoute.
  engine::Engine& engine;
  ~StopOnExit() { engine::stopService(engine); }
};

Result<std::string> parseOrigin(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return unexpected(std::move(doc.error()));
  if (doc->kind != json::Kind::kObject)
    return unexpected(json::typeError(*doc, "response", "object"));
  static constexpr std::array<std::string_view, 1> kKeys = {"origin"};
  std::string origin;
  for (const auto& m : doc->members) {
    // Only the origin key is read and other keys are ignored; an origin of the wrong type fails
    // the parse, and a reply without one gives an empty string.
    if (json::findMember(m.key, kKeys) != 0) continue;
    if (auto st = json::readString(m.value, "origin", origin); !st)
      return unexpected(std::move(st.error()));
  }
  return origin;
}

}  // namespace

Result<CheckResult> checkRoute(const config::ClientConfig& cfg, const std::string& echoURL) {
  auto tunnel = engine::startService(cfg);
  if (!tunnel) return unexpected(std::move(tunnel.error()));
  StopOnExit stop{**tunnel};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  https::Request req;
  req.url = echoURL;
  req.timeout = kCheckTimeout;
  req.socks5Proxy = (*tunnel)->config().LocalAddr;
  req.maxBodyBytes = kMaxEchoBytes;
  auto resp = https::get(req);
  if (!resp) {
    // A body larger than kMaxEchoBytes (64 KiB) is reported as a read error; any other client
    // error counts as a failed request.
    if (resp.error().message().starts_with("response body larger")) {
      return unexpected(wrapf(std::move(resp.error()), "read body"));
    }
    return unexpected(wrapf(std::move(resp.error()), "request failed"));
  }
  if (resp->status != 200) return unexpected(errorf("HTTP {}", resp->status));
  auto origin = parseOrigin(resp->body);
  if (!origin) return unexpected(wrapf(std::move(origin.error()), "parse response"));
  return CheckResult{std::move(*origin), resp->headerLatency};
}

void cmdRoutesCheck(const std::vector<SubRoute>& routes, const std::string& echoURL) {
  fmt::print("\nChecking routes...\n");
  std::fflush(stdout);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const SubRoute& r = routes[i];
    if (!r.Config) {
      fmt::print("  {}. {:<14} ✗  no config\n", i + 1, escapeControls(r.ID));
      std::fflush(stdout);
      continue;
    }
    config::ClientConfig cfg = *r.Config;
    // The copy is confined before use, with one warning per correction.
    for (const auto& note : confineRouteConfig(cfg)) logger.Warn("route {}: {}", quote(r.ID), note);
    if (cfg.LocalAddr.empty()) cfg.LocalAddr = fmt::format("127.0.0.1:{}", 10800 + i);
    auto result = checkRoute(cfg, echoURL);
    if (result) {
      fmt::print("  {}. {:<14} ✓  exit: {:<18} [{}ms]\n", i + 1, escapeControls(r.ID),
                 escapeControls(result->exitIP),
                 std::chrono::duration_cast<std::chrono::milliseconds>(result->latency).count());
    } else {
      fmt::print("  {}. {:<14} ✗  {}\n", i + 1, escapeControls(r.ID),
                 escapeControls(result.error().message()));
    }
    std::fflush(stdout);
  }
}

}  // namespace vestral::cli
