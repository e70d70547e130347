#include "cli/routes_select.hpp"

#include <charconv>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/subscription.hpp"
#include "core/quote.hpp"

namespace vestral::cli {
namespace {

// Surrounding whitespace is removed. End of input and an all-blank line both give an empty string,
// which callers treat as choosing the first route.
std::string trimmedLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return {};
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = line.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  return line.substr(b, line.find_last_not_of(kSpace) - b + 1);
}

// A decimal number from 1 to `count`, as a zero-based index.
std::optional<std::size_t> pickNumber(std::string_view answer, std::size_t count) {
  std::string_view digits = answer;
  // One leading plus sign is accepted, because from_chars would reject it. The rest must be
  // entirely digits, so "2x" and "-1" fail, and "+3" with count 5 gives index 2. An overflowing
  // number also fails through ec.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::nullopt;
  // n is at least 1 here, so the cast to unsigned is exact; with count 0 every number is refused.
  if (n < 1 || static_cast<unsigned long long>(n) > count) return std::nullopt;
  return static_cast<std::size_t>(n - 1);
}

// Returns the first route with an equal ID; later duplicates are never found.
const SubRoute* findRoute(const std::vector<SubRoute>& routes, const std::string& id) {
  for (const auto& r : routes) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

}  // namespace

Result<RouteChoice> resolveRouteConfig(const config::ClientConfig& cfg, const std::string& routeID,
                                       std::istream& in) {
  // Without a subscription nothing is fetched and routeID stays empty, so rememberRoute does
  // nothing for this choice.
  if (cfg.Subscription.empty()) return RouteChoice{cfg, {}};
  fmt::print("Fetching routes from subscription...\n");
  std::fflush(stdout);
  auto routes = fetchSubscription(cfg.Subscription);
  if (!routes) return unexpected(wrapf(std::move(routes.error()), "failed to fetch routes"));

  const SubRoute* chosen = nullptr;
  if (!routeID.empty()) {
    chosen = findRoute(*routes, routeID);
    if (chosen == nullptr) {
      std::string list = "\nAvailable routes:\n";
      for (const auto& r : *routes) {
        list += fmt::format("  - {} ({})\n", escapeControls(r.Name), escapeControls(r.ID));
      }
      // Standard output is flushed first, so the progress lines come before the route list on a
      // shared terminal.
      std::fflush(stdout);
      std::fputs(list.c_str(), stderr);
      return unexpected(errorf("route {} not found", quote(routeID)));
    }
  } else if (!cfg.LastRoute.empty()) {
    // A remembered route that is no longer in the list falls through silently to the prompt.
    chosen = findRoute(*routes, cfg.LastRoute);
    if (chosen != nullptr)
      fmt::print("Auto-selecting last route: {}\n", escapeControls(chosen->Name));
  }
  if (chosen == nullptr) {
    fmt::print("\nAvailable routes:\n");
    for (std::size_t i = 0; i < routes->size(); ++i) {
      const SubRoute& r = (*routes)[i];
      std::string server;
      if (r.Config && !r.Config->Server.empty()) server = " — " + escapeControls(r.Config->Server);
      fmt::print("  {}. {} ({}){}\n", i + 1, escapeControls(r.Name), escapeControls(r.ID), server);
    }
    fmt::print("\nSelect route [1-{}]: ", routes->size());
    std::fflush(stdout);
    const std::string answer = trimmedLine(in);
    // Pressing Enter without a number takes the first route.
    if (answer.empty()) {
      chosen = &routes->front();
    } else if (auto k = pickNumber(answer, routes->size())) {
      chosen = &(*routes)[*k];
    } else {
      return unexpected(errorf("invalid selection: {}", answer));
    }
  }
  fmt::print("Using route: {} ({})\n", escapeControls(chosen->Name), escapeControls(chosen->ID));
  std::fflush(stdout);
  // The route is announced before this check, so a route without a configuration is still named
  // before the failure.
  if (!chosen->Config) return unexpected(errorf("route {} has no config", quote(chosen->ID)));
  RouteChoice choice{*chosen->Config, chosen->ID};
  for (const std::string& note : confineRouteConfig(choice.config)) {
    logger.Warn("route {}: {}", quote(chosen->ID), note);
  }
  // A route without its own listener address inherits the one from the configuration that was
  // read, else the built-in default.
  if (choice.config.LocalAddr.empty()) {
    choice.config.LocalAddr =
        cfg.LocalAddr.empty() ? std::string(config::kDefaultLocalAddr) : cfg.LocalAddr;
  }
  return choice;
}

void rememberRoute(const std::string& configPath, const std::string& routeID) {
  if (routeID.empty()) return;
  // The configuration that runs is the route's, so the user's file is loaded again and only its
  // LastRoute is changed.
  const std::string path = configPath.empty() ? defaultConfigPath() : configPath;
  auto saved = config::LoadClientConfig(path);
  // A file that cannot be loaded, or that names no subscription, is left untouched.
  if (!saved || saved->Subscription.empty()) return;
  saved->LastRoute = routeID;
  saveConfigSilent(*saved, path);
}

config::ClientConfig selectRoute(const config::ClientConfig& cfg, const std::string& routeID,
                                 const std::string& configPath) {
  auto choice = resolveRouteConfig(cfg, routeID, std::cin);
  if (!choice) fail("{}\n", escapeControls(choice.error().message()));
  rememberRoute(configPath, choice->routeID);
  return std::move(choice->config);
}

void cmdSetupSub(const std::string& rawURI, std::istream& in) {
  const std::string_view rest = std::string_view(rawURI).substr(std::string_view("sub://").size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    fail("invalid subscription URI: {}\nexpected format: sub://domain/uuid\n", rawURI);
  }
  const std::string_view domain = rest.substr(0, slash);
  std::string_view id = rest.substr(slash + 1);
  if (id.starts_with("sub/")) id.remove_prefix(4);
  config::ClientConfig cfg;
  cfg.Subscription = fmt::format("https://{}/sub/{}", domain, id);
  cfg.Streams = 1;
  // The subscription is saved before the fetch, so it stays configured even when the routes cannot
  // be fetched now.
  saveConfig(cfg);
  fmt::print("✅ Subscription saved.\n\nFetching available routes...\n");
  std::fflush(stdout);
  auto routes = fetchSubscription(cfg.Subscription);
  if (!routes) {
    fmt::print("Could not fetch routes: {}\nRun 'vestral connect' to pick a route next time.\n",
               escapeControls(routes.error().message()));
    std::fflush(stdout);
    return;
  }
  fmt::print("Available routes:\n");
  for (std::size_t i = 0; i < routes->size(); ++i) {
    fmt::print("  {}. {}\n", i + 1, escapeControls((*routes)[i].Name));
  }
  fmt::print("\nSelect default route [1-{}, Enter=first]: ", routes->size());
  std::fflush(stdout);
  const std::string answer = trimmedLine(in);
  // An empty or invalid answer falls back to the first route instead of failing, unlike the
  // connect prompt.
  const SubRoute& chosen = (*routes)[pickNumber(answer, routes->size()).value_or(0)];
  cfg.LastRoute = chosen.ID;
  saveConfig(cfg);
  fmt::print("\n✅ Default route set to: {}\nRun 'vestral connect' to start VPN.\n",
             escapeControls(chosen.Name));
  std::fflush(stdout);
}

}  // namespace vestral::cli
