// Gateway discovery, the route set-up and removal, and the scutil DNS entry, against fake tools.
#include <gmock/gmock.h>

#include "cli/macos/dns.hpp"
#include "cli/macos/fake_tools.hpp"
#include "cli/macos/routes.hpp"
#include "cli/macos/session.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Checks, against scripted fake tools, how the macOS route and DNS helpers behave. It covers
// finding the default gateway from `route` output with `netstat` as the fallback, and adding and
// removing bypass, split and tunnel routes, including the IPv6 ones. It also covers running
// commands and publishing or removing the scutil DNS entry. Each test gives the fake tools rules
// (tool, args, and optionally stdout, exit or prefix), calls the code, then reads back the
// recorded command lines, the log and `pendingChanges()`. A set-up is always followed by a
// restore, so every test ends with no pending change.
class RoutesTest : public testing::FakeToolsTest {};

// Each case traces one path through gateway discovery: `route -n get default` first, then `netstat
// -rn` only when route gives no usable gateway.
TEST_F(RoutesTest, DefaultGatewayFromRouteThenNetstat) {
  const Json routeGet = {{"tool", "route"}, {"args", {"-n", "get", "default"}}};
  const Json netstat = {{"tool", "netstat"}, {"args", {"-rn"}}};
  // Merges `extra` into a copy of a base rule, so each case adds only its output or exit status to
  // the shared query rule.
  auto with = [](Json rule, Json extra) {
    rule.update(extra);
    return rule;
  };
  struct Case {
    const char* name;
    Json rules;
    // The expected error text is checked only when `gateway` is empty; otherwise `gateway` and
    // `dev` are compared.
    std::string gateway;  // empty: an error is expected
    std::string dev;
    std::string error;
    bool netstatRun;
  };
  const Case cases[] = {
      {"route answers",
       Json::array({with(
           routeGet,
           {{"stdout", "   route to: default\n    gateway: 192.168.1.1\r\n  interface: en0\n"}})}),
       "192.168.1.1", "en0", "", false},
      {"a later gateway line wins, interface may be missing",
       Json::array({with(routeGet, {{"stdout", "gateway: 10.1.1.1\ngateway: 10.2.2.2\n"}})}),
       "10.2.2.2", "", "", false},
      {"interface as gateway falls through; IPv6 zone line passed over",
       Json::array({with(routeGet, {{"stdout", "gateway: utun3\ninterface: utun3\n"}}),
                    with(netstat, {{"stdout",
                                    "Routing tables\n\nInternet:\nDestination Gateway Flags Netif\n"
                                    "default fe80::1%en0 UGcg en0\n"
                                    "default 192.168.7.1 UGScg en1\n"
                                    "0.0.0.0 10.9.9.9 UG en2\n"}})}),
       "192.168.7.1", "en1", "", true},
      {"short netstat lines do not count",
       Json::array({with(routeGet, {{"exit", 1}}),
                    with(netstat, {{"stdout", "default 10.0.0.1 UG\n0.0.0.0 10.0.0.2 UG en4\n"}})}),
       "10.0.0.2", "en4", "", true},
      {"both fail", Json::array({with(routeGet, {{"exit", 1}}), with(netstat, {{"exit", 2}})}), "",
       "", "route get default failed (exit status 1) and netstat -rn failed: exit status 2", true},
      {"route without gateway, netstat fails",
       Json::array(
           {with(routeGet, {{"stdout", "interface: en0\n"}}), with(netstat, {{"exit", 2}})}),
       "", "", "netstat -rn failed: exit status 2", true},
      {"nothing usable",
       Json::array({with(routeGet, {{"stdout", ""}}),
                    with(netstat, {{"stdout", "default link#4 UCS en0\n"}})}),
       "", "", "no default gateway found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded calls so that `lines()` and the netstat count see only this case.
    std::filesystem::remove(dir_ / "log.jsonl");
    rules(c.rules);
    auto gw = getDefaultGateway();
    if (c.gateway.empty()) {
      ASSERT_FALSE(gw);
      EXPECT_EQ(gw.error().message(), c.error);
    } else {
      ASSERT_TRUE(gw) << gw.error().message();
      EXPECT_EQ(gw->gateway, c.gateway);
      EXPECT_EQ(gw->dev, c.dev);
    }
    // Confirms netstat ran exactly once when route failed or gave nothing usable, and never when
    // route answered.
    EXPECT_EQ(lines("netstat").size(), c.netstatRun ? 1u : 0u);
  }
  EXPECT_THAT(logText(), Not(HasSubstr("exec:")));  // the queries are not logged
}

// Server host route first, then split entries in their given order, then the two /1 halves through
// the tunnel peer 10.0.85.2. A bare IP becomes `-host`, a CIDR (IPv6 too) becomes `-net` via the
// IPv4 gateway, and a host name is skipped with an error.
TEST_F(RoutesTest, SetupAddsRoutesInOrderAndToleratesSplitFailures) {
  rules(Json::array({{{"tool", "route"},
                      {"args", {"add", "-host", "192.168.5.5", "192.168.1.1"}},
                      {"exit", 1}}}));
  // The failing split host route only logs an error; set-up still succeeds.
  ASSERT_TRUE(setupRoutes("203.0.113.7", "192.168.1.1", "en0", "utun4",
                          {"10.0.0.0/8", "192.168.5.5", "vpn.example.com", "2001:db8::/32"}));
  // The DNS servers get no bypass route: their queries go through the tunnel.
  EXPECT_THAT(lines(), ElementsAre("route add -host 203.0.113.7 192.168.1.1",
                                   "route add -net 10.0.0.0/8 192.168.1.1",
                                   "route add -host 192.168.5.5 192.168.1.1",
                                   "route add -net 2001:db8::/32 192.168.1.1",
                                   "route add -net 0.0.0.0/1 10.0.85.2",
                                   "route add -net 128.0.0.0/1 10.0.85.2"));
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("[INF] vestral: exec: route add -host 203.0.113.7 192.168.1.1\n"));
  EXPECT_THAT(log, HasSubstr("[ERR] vestral: add split tunnel host route for 192.168.5.5: exit "
                             "status 1\n"));
  EXPECT_THAT(
      log,
      HasSubstr("[ERR] vestral: split tunnel: invalid CIDR/IP \"vpn.example.com\", skipping\n"));

  // Only what was added goes, each with its gateway, the routes into the tunnel first.
  std::filesystem::remove(dir_ / "log.jsonl");
  restoreRoutes();
  EXPECT_THAT(lines(), ElementsAre("route delete -net 0.0.0.0/1 10.0.85.2",
                                   "route delete -net 128.0.0.0/1 10.0.85.2",
                                   "route delete -host 203.0.113.7 192.168.1.1",
                                   "route delete -net 10.0.0.0/8 192.168.1.1",
                                   "route delete -net 2001:db8::/32 192.168.1.1"));
  EXPECT_TRUE(pendingChanges().empty());
}

// A failure of the server route or of either /1 half aborts set-up with an error. The restore
// afterwards deletes only the routes added before it, newest tunnel route first.
TEST_F(RoutesTest, FatalRouteFailuresLeaveOnlyOurRoutesToDelete) {
  struct Case {
    Json failing;
    std::string error;
    std::vector<std::string> deletions;  // of the routes added before the failure
  };
  const Case cases[] = {
      // The route may have been someone else's (it existed already): never deleted.
      {{"add", "-host", "203.0.113.7"}, "add server route: exit status 1", {}},
      {{"add", "-net", "0.0.0.0/1"},
       "add route 0.0.0.0/1: exit status 1",
       {"route delete -host 203.0.113.7 192.168.1.1", "route delete -net 10.0.0.0/8 192.168.1.1"}},
      {{"add", "-net", "128.0.0.0/1"},
       "add route 128.0.0.0/1: exit status 1",
       {"route delete -net 0.0.0.0/1 10.0.85.2", "route delete -host 203.0.113.7 192.168.1.1",
        "route delete -net 10.0.0.0/8 192.168.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The second rule makes every `route delete` fail, to show that failing deletions still clear
    // the pending list.
    rules(Json::array({{{"tool", "route"}, {"args", c.failing}, {"prefix", true}, {"exit", 1}},
                       {{"tool", "route"}, {"args", {"delete"}}, {"prefix", true}, {"exit", 1}}}));
    auto s = setupRoutes("203.0.113.7", "192.168.1.1", "en0", "utun4", {"10.0.0.0/8"});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // A failing deletion is still struck out: the route is gone or was never there.
    std::filesystem::remove(dir_ / "log.jsonl");
    restoreRoutes();
    EXPECT_EQ(lines(), c.deletions);
    EXPECT_TRUE(pendingChanges().empty());
  }
}

// Probes `route -n get -inet6 default`. Without an IPv6 default nothing is added. With one, both
// IPv6 halves go to the tun interface. If the interface route fails, both halves are blackholed to
// `::1` instead, giving kBlocked.
TEST_F(RoutesTest, IPv6GoesIntoTheTunnelOrIsBlocked) {
  const Json hasIPv6 = {
      {"tool", "route"},
      {"args", {"-n", "get", "-inet6", "default"}},
      {"stdout", "   route to: default\ngateway: fe80::1%en0\n  interface: en0\n"}};
  struct Case {
    const char* name;
    Json rules;
    Ipv6Routing want;
    std::vector<std::string> added;
  };
  const std::string intoTun = "route add -inet6 -net ::/1 -interface utun4";
  const Case cases[] = {
      {"no IPv6 default route",
       Json::array(
           {{{"tool", "route"}, {"args", {"-n", "get", "-inet6", "default"}}, {"exit", 1}}}),
       Ipv6Routing::kNone,
       {}},
      {"into the tunnel",
       Json::array({hasIPv6}),
       Ipv6Routing::kTunnel,
       {intoTun, "route add -inet6 -net 8000::/1 -interface utun4"}},
      {"blocked when the device takes no IPv6 route",
       Json::array({hasIPv6,
                    {{"tool", "route"},
                     {"args", {"add", "-inet6", "-net", "8000::/1", "-interface"}},
                     {"prefix", true},
                     {"exit", 1}}}),
       Ipv6Routing::kBlocked,
       {intoTun, "route add -inet6 -net 8000::/1 -interface utun4",
        "route add -inet6 -net ::/1 ::1 -blackhole",
        "route add -inet6 -net 8000::/1 ::1 -blackhole"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "log.jsonl");
    rules(c.rules);
    EXPECT_EQ(routeIPv6("utun4"), c.want);
    std::vector<std::string> added = lines();
    // Drops the `-inet6` query so that only the added routes are compared.
    added.erase(added.begin());  // the query
    EXPECT_EQ(added, c.added);
    // Undoes this case's routes so that the next case starts with nothing pending.
    restoreRoutes();
  }
}

// runCmd logs each command before it runs, even when it then fails. A non-zero exit yields "exit
// status N". A missing tool yields an exec error naming the path under `fakes_`.
TEST_F(RoutesTest, RunCmdReportsStartFailureAndExitStatus) {
  rules(Json::array({{{"tool", "ifconfig"}, {"exit", 3}}}));
  auto s = runCmd("ifconfig", {"utun2", "10.0.85.1", "10.0.85.2", "up"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 3");
  auto missing = runCmd("no-such-tool-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"" + (fakes_ / "no-such-tool-here").string() + "\": no such executable file");
  // The second line ends in a space because the tool name is logged followed by its empty argument
  // list.
  EXPECT_THAT(logLines(), ElementsAre("[INF] vestral: exec: ifconfig utun2 10.0.85.1 10.0.85.2 up",
                                      "[INF] vestral: exec: no-such-tool-here "));
}

class DnsTest : public testing::FakeToolsTest {};

TEST_F(DnsTest, PublishesAndRemovesTheEntry) {
  const DnsChange change = configureTUNDNS("192.168.1.1", "en0");
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.origResolv, "scutil");
  restoreDNS(change.origResolv);
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].line(), "scutil");
  EXPECT_EQ(c[0].stdin,
            "d.init\nd.add ServerAddresses * 1.1.1.1 8.8.8.8\nd.add SupplementalMatchDomains *\n"
            "set State:/Network/Service/Vestral/DNS\n");
  EXPECT_EQ(c[0].stdin.size(), 119u);
  EXPECT_EQ(c[1].stdin, "remove State:/Network/Service/Vestral/DNS\n");
  EXPECT_EQ(c[1].stdin.size(), 42u);
  EXPECT_THAT(
      logLines(),
      ElementsAre(
          "[INF] vestral: macOS DNS: set to 1.1.1.1, 8.8.8.8 via scutil (through the tunnel)",
          "[INF] vestral: macOS DNS restored to original configuration"));
}

// When scutil fails, the change is reported as not made and the marker is empty. The error message
// joins stdout and stderr after the exit status.
TEST_F(DnsTest, FailuresFallBackAndEmptyMarkerDoesNothing) {
  rules(
      Json::array({{{"tool", "scutil"}, {"stdout", "out "}, {"stderr", "no store"}, {"exit", 1}}}));
  const DnsChange change = configureTUNDNS("", "");
  EXPECT_FALSE(change.changed);
  EXPECT_EQ(change.origResolv, "");
  restoreDNS(change.origResolv);
  // Even the "scutil" marker removes nothing here, because no entry was published; the single call
  // is the failed set-up.
  restoreDNS("scutil");  // nothing was published, so nothing is removed
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_THAT(logLines(),
              ElementsAre("[ERR] vestral: scutil DNS setup failed: exit status 1 (out no store)",
                          "[INF] vestral: macOS DNS: keeping the system's own DNS servers"));

  // A removal that fails is logged.
  rules(Json::array(
      {{{"tool", "scutil"}, {"args", Json::array()}, {"stdout", "gone"}, {"exit", 1}}}));
  removeDnsEntry(kDnsStoreKey);
  EXPECT_EQ(logLines().back(), "[ERR] vestral: scutil DNS restore failed: exit status 1 (gone)");

  // Points the tool directory at `dir_`, which holds no scutil, so starting the tool fails with an
  // exec error rather than an exit status.
  setenv("VESTRAL_TOOLS_DIR", dir_.c_str(), 1);  // no scutil at all
  EXPECT_FALSE(configureTUNDNS("", "").changed);
  EXPECT_THAT(logLines().at(3),
              HasSubstr("scutil DNS setup failed: exec: \"" + (dir_ / "scutil").string() +
                        "\": no such executable file"));
  EXPECT_TRUE(pendingChanges().empty());
}

}  // namespace
}  // namespace vestral::cli::macos
