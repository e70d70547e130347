// The routes command's pure parts: the median rule, recommendations and line formats.
#include "cli/routes.hpp"

#include <gtest/gtest.h>

namespace vestral::cli {
namespace {

// A server of nullopt leaves Config empty; any other value, even "", creates a Config with only
// Server set.
SubRoute route(std::string id, std::string name, std::string exitIP,
               std::optional<std::string> server) {
  SubRoute r{std::move(id), std::move(name), std::move(exitIP), std::nullopt};
  if (server) {
    r.Config.emplace();
    r.Config->Server = *server;
  }
  return r;
}

// An empty list gives -1; otherwise the middle value after sorting, and with an even count the
// upper of the two middles, as in 20, 30 giving 30.
TEST(RoutesTest, MedianRule) {
  EXPECT_EQ(pickPing({}), -1);
  EXPECT_EQ(pickPing({12}), 12);
  EXPECT_EQ(pickPing({30, 20}), 30);      // the larger of two
  EXPECT_EQ(pickPing({50, 10, 30}), 30);  // the middle of three
}

// A and D share one category and H and H2 another: the earlier of two equal pings wins, -1 counts
// as unmeasured, and 0 counts as measured.
TEST(RoutesTest, OneRecommendationPerCategory) {
  auto infos = buildRouteInfos({route("A", "A", "", "a:1"), route("H", "X → Y", "", "h:1"),
                                route("D", "D", "", "d:1"), route("H2", "P → Q", "", "q:1")});
  infos[0].pingMs = 40;
  infos[1].pingMs = 25;
  infos[2].pingMs = 40;  // equal to A: the earlier route wins
  infos[3].pingMs = -1;
  EXPECT_EQ(recommendedRoutes(infos), (std::vector<bool>{true, true, false, false}));
  for (auto& i : infos) i.pingMs = -1;
  EXPECT_EQ(recommendedRoutes(infos), (std::vector<bool>(4, false)));
  infos[3].pingMs = 0;
  EXPECT_EQ(recommendedRoutes(infos), (std::vector<bool>{false, false, false, true}));
}

// In order: host from the server with exitIP added after → when it differs; brackets dropped from
// IPv6 hosts; servers without a port or host shown whole; "— exitIP" when the server is absent or
// empty; [timeout] for -1; 12.9 shown as 12ms; 0 shown as 0ms.
TEST(RoutesTest, LineFormats) {
  struct Case {
    SubRoute r;
    double ping;
    bool withPing;
    bool recommended;
    std::string want;
  } cases[] = {
      {route("a", "A", "1.2.3.4", "1.2.3.4:443"), -1, false, false, "  1. A (a) [1.2.3.4]"},
      {route("a", "A", "5.6.7.8", "1.2.3.4:443"), -1, false, false,
       "  1. A (a) [1.2.3.4 → 5.6.7.8]"},
      {route("a", "A", "", "[2001:db8::1]:443"), -1, false, false, "  1. A (a) [2001:db8::1]"},
      {route("a", "A", "", "no-port"), -1, false, false, "  1. A (a) [no-port]"},
      {route("a", "A", "", ":443"), -1, false, false, "  1. A (a) [:443]"},
      {route("a", "A", "9.9.9.9", std::nullopt), -1, false, false, "  1. A (a) — 9.9.9.9"},
      {route("a", "A", "9.9.9.9", ""), -1, false, false, "  1. A (a) — 9.9.9.9"},
      {route("a", "A", "", std::nullopt), -1, true, false, "  1. A (a)  [timeout]"},
      {route("a", "A", "", "h:1"), 12.9, true, true, "  1. A (a) [h]  [tcp: 12ms]  ⭐ recommended"},
      {route("a", "A", "", "h:1"), 0, true, false, "  1. A (a) [h]  [tcp: 0ms]"},
  };
  for (const auto& c : cases) {
    auto infos = buildRouteInfos({c.r});
    infos[0].pingMs = c.ping;
    EXPECT_EQ(routeLine(1, infos[0], c.withPing, c.recommended), c.want);
  }
}

}  // namespace
}  // namespace vestral::cli
