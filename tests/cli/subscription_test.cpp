// Subscriptions and route selection in process, against a loopback panel with a private CA.
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/routes_select.hpp"
#include "cli/subscription.hpp"
#include "cli/temp_home.hpp"
#include "support/https_server.hpp"

namespace vestral::cli {
namespace {

using testing::HttpReply;
using testing::HttpsServer;
using testing::TempHome;
using testing::TestPki;
using namespace std::chrono_literals;

// Three routes: "a" carries its own config with a localAddr, "b" has an exitIP and an h2 transport
// but no localAddr, and "c" has no config at all. Because "/sub/good" is expected to succeed, the
// unknown top-level "extra" member must be ignored rather than rejected.
constexpr std::string_view kRoutes = R"({"routes":[
  {"id":"a","name":"Alpha","config":{"server":"a.example:443","localAddr":"127.0.0.1:2000"}},
  {"id":"b","name":"Beta → Gamma","exitIP":"9.9.9.9","config":{"server":"b.example:443","transport":"h2"}},
  {"id":"c","name":"Bare"}
],"extra":true})";

// Maps a request path to a canned reply, and any other path gets a 404. A third field delays the
// reply, which is what lets the 300 ms limit expire on "/sub/slow". A fourth field is the redirect
// target of the 301.
HttpReply panel(const std::string& path) {
  if (path == "/sub/good") return {200, std::string(kRoutes)};
  if (path == "/sub/empty") return {200, R"({"routes":[]})"};
  if (path == "/sub/none") return {200, R"({"other":1})"};
  if (path == "/sub/html") return {200, "<html>oops</html>"};
  if (path == "/sub/id-number") return {200, R"({"routes":[{"id":5,"name":"x"}]})"};
  if (path == "/sub/pool-text")
    return {200, R"({"routes":[{"id":"x","config":{"h2PoolSize":"4"}}]})"};
  if (path == "/sub/truncated") return {200, R"({"routes":[{"id":"x")"};
  // The body is valid JSON, but it comes after 5u << 20 = 5,242,880 spaces, so only a size limit
  // on the body can make this fail.
  if (path == "/sub/huge") return {200, std::string(5u << 20, ' ') + "{}"};
  if (path == "/sub/slow") return {200, std::string(kRoutes), 3000ms};
  if (path == "/sub/moved") return {301, "", 0ms, "/sub/good"};
  return {404, "not found"};
}

// SetUp points SSL_CERT_FILE at the private CA so the client can verify the loopback server. It
// points HOME at the temporary directory so any config the code writes lands there. home_ is
// declared before server_, so it is built first and destroyed last.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  TempHome home_;
  HttpsServer server_{panel};
};

// Each path is fetched in turn against one server. The expected error is matched by prefix because
// parser messages carry detail after the prefix.
TEST_F(SubscriptionTest, FetchOutcomes) {
  struct Case {
    std::string path;
    std::string wantError;  // prefix; empty for success
  } cases[] = {
      {"/sub/good", ""},
      {"/sub/moved", ""},
      {"/sub/missing", "subscription returned HTTP 404"},
      {"/sub/empty", "subscription returned no routes"},
      {"/sub/none", "subscription returned no routes"},
      {"/sub/html", "parse subscription response: "},
      {"/sub/truncated", "parse subscription response: "},
      {"/sub/id-number", "parse subscription response: cannot use number 5 as routes[0].id"},
      {"/sub/pool-text", "parse subscription response: cannot use string"},
      {"/sub/huge", "read subscription response: response body larger than"},
  };
  for (const auto& c : cases) {
    auto routes = fetchSubscription(server_.url(c.path));
    if (c.wantError.empty()) {
      ASSERT_TRUE(routes) << c.path << ": " << routes.error().message();
      // Every success case, including the redirect, must yield the three routes of kRoutes in
      // order.
      ASSERT_EQ(routes->size(), 3u);
      EXPECT_EQ((*routes)[1].Name, "Beta → Gamma");
      EXPECT_EQ((*routes)[1].ExitIP, "9.9.9.9");
      ASSERT_TRUE((*routes)[1].Config);
      // Route configurations get none of the loader's defaults.
      EXPECT_EQ((*routes)[1].Config->LocalAddr, "");
      EXPECT_EQ((*routes)[1].Config->H2PoolSize, 0);
      EXPECT_FALSE((*routes)[1].Config->H2Dedicated);
      // Route "c" has no config member, so its Config stays empty rather than default-built.
      EXPECT_FALSE((*routes)[2].Config);
    } else {
      ASSERT_FALSE(routes) << c.path;
      EXPECT_TRUE(routes.error().message().starts_with(c.wantError))
          << c.path << ": " << routes.error().message();
    }
  }
}

// The 300 ms limit is far below the 3000 ms reply delay, so the error must be reported as a
// timeout.
TEST_F(SubscriptionTest, FetchFailuresAndTimeLimit) {
  auto slow = fetchSubscription(server_.url("/sub/slow"), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("fetch subscription: ")) << slow.error().message();
  EXPECT_TRUE(slow.error().isTimeout());
  ::unsetenv("SSL_CERT_FILE");
  // With SSL_CERT_FILE gone, the private CA is unknown and certificate verification fails. That
  // failure carries the same "fetch subscription: " prefix.
  auto untrusted = fetchSubscription(server_.url("/sub/good"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("fetch subscription: "));
}

// One row of the selection table. routeID is the id asked for, and lastRoute is the remembered
// one. input holds the answers read at the prompt.
struct Selection {
  std::string name;
  std::string routeID;
  std::string lastRoute;
  std::string input;
  std::string wantID;     // empty: an error is expected
  std::string wantError;  // exact
  std::string wantOut;    // substring of standard output
};

// The rules under test: an explicit id wins over lastRoute, and a lastRoute still in the list is
// used without asking. Otherwise the user is prompted, where an empty answer or end of input picks
// route 1. An answer outside 1–3 or not a number is echoed back in the error.
TEST_F(SubscriptionTest, RouteSelectionTable) {
  const Selection cases[] = {
      {"named route", "b", "", "", "b", "", "Using route: Beta → Gamma (b)\n"},
      {"named route beats lastRoute", "b", "a", "", "b", "", "Using route: Beta → Gamma (b)"},
      {"ids are case-sensitive", "B", "", "", "", "route \"B\" not found", "Fetching routes"},
      {"quotes special characters", "x\"\n", "", "", "", "route \"x\\\"\\n\" not found", ""},
      {"last route", "", "b", "", "b", "", "Auto-selecting last route: Beta → Gamma\n"},
      {"stale last route prompts", "", "gone", "2\n", "b", "", "Select route [1-3]: "},
      {"empty answer picks first", "", "", "\n", "a", "", "  1. Alpha (a) — a.example:443\n"},
      {"end of input picks first", "", "", "", "a", "", "  3. Bare (c)\n\nSelect route [1-3]: "},
      {"answer trimmed", "", "", "  2 \n", "b", "", "Using route: Beta → Gamma (b)"},
      {"zero", "", "", "0\n", "", "invalid selection: 0", ""},
      {"too large", "", "", "99\n", "", "invalid selection: 99", ""},
      {"not a number", "", "", "x\n", "", "invalid selection: x", ""},
      {"route without config", "c", "", "", "", "route \"c\" has no config",
       "Using route: Bare (c)"},
  };
  for (const auto& c : cases) {
    // A fresh config for each case, so one case's lastRoute cannot reach the next.
    config::ClientConfig cfg;
    cfg.Subscription = server_.url("/sub/good");
    cfg.LastRoute = c.lastRoute;
    cfg.LocalAddr = "127.0.0.1:3000";
    // An empty string means end of input on the first read, which the table expects to behave like
    // an empty answer.
    std::istringstream in(c.input);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around the call and read back before any assertion, so a failed
    // ASSERT cannot leave capture switched on.
    auto choice = resolveRouteConfig(cfg, c.routeID, in);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Subscription is set in every case, so every case fetches first and announces it.
    EXPECT_TRUE(out.starts_with("Fetching routes from subscription...\n")) << c.name;
    EXPECT_NE(out.find(c.wantOut), std::string::npos) << c.name << "\n" << out;
    if (c.wantID.empty()) {
      ASSERT_FALSE(choice) << c.name;
      EXPECT_EQ(choice.error().message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(choice) << c.name << ": " << choice.error().message();
      EXPECT_EQ(choice->routeID, c.wantID) << c.name;
    }
    // Only the "not found" errors list the available routes on standard error. The "has no config"
    // error writes nothing there.
    if (c.wantError.ends_with("not found")) {
      EXPECT_EQ(err, "\nAvailable routes:\n  - Alpha (a)\n  - Beta → Gamma (b)\n  - Bare (c)\n");
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST_F(SubscriptionTest, RouteConfigurationAndLocalAddress) {
  config::ClientConfig cfg;
  cfg.Subscription = server_.url("/sub/good");
  cfg.LocalAddr = "127.0.0.1:3000";
  cfg.Fingerprint = "firefox";
  std::istringstream none;
  ::testing::internal::CaptureStdout();
  auto a = resolveRouteConfig(cfg, "a", none);
  auto b = resolveRouteConfig(cfg, "b", none);
  cfg.LocalAddr.clear();
  auto bDefault = resolveRouteConfig(cfg, "b", none);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a && b && bDefault);
  EXPECT_EQ(a->config.LocalAddr, "127.0.0.1:2000");
  EXPECT_EQ(b->config.LocalAddr, "127.0.0.1:3000");
  EXPECT_EQ(bDefault->config.LocalAddr, "127.0.0.1:1080");
  // Nothing else of the local configuration is carried over.
  EXPECT_EQ(b->config.Fingerprint, "");
  EXPECT_EQ(b->config.Subscription, "");
  EXPECT_EQ(b->config.Transport, "h2");
}

// A loopback address with a port, including an IPv4-mapped one, is kept. An empty one is also
// kept. Anything else is cleared: wildcard, a LAN address, a name that only starts with localhost,
// or an address without a port. Each change yields exactly one note.
TEST(ConfineRouteConfig, APanelDecidesNothingForTheUser) {
  struct Case {
    std::string localAddr;
    std::string want;  // localAddr afterwards
  } addrs[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"127.9.9.9:1", "127.9.9.9:1"},
      {"[::1]:1", "[::1]:1"},
      {"localhost:1", "localhost:1"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"", ""},
      {"0.0.0.0:1080", ""},
      {":1080", ""},
      {"[::]:1080", ""},
      {"192.168.1.10:1080", ""},
      {"localhost.evil:1", ""},
      {"127.0.0.1", ""},
      {"[::ffff:10.0.0.1]:1", ""},
  };
  for (const auto& c : addrs) {
    config::ClientConfig cfg;
    cfg.LocalAddr = c.localAddr;
    const auto notes = confineRouteConfig(cfg);
    EXPECT_EQ(cfg.LocalAddr, c.want) << c.localAddr;
    EXPECT_EQ(notes.size(), c.localAddr == c.want ? 0u : 1u) << c.localAddr;
  }

  // All four limits at once, with notes in this order: address, certificate verification, pool
  // size, streams. The control byte in the address appears escaped as \x1b in the note. 65 and the
  // int64 maximum are both lowered to 64.
  config::ClientConfig cfg;
  cfg.LocalAddr = "0.0.0.0:1\x1b[2J";
  cfg.TLS = config::TLSConf{"cert.pem", "", true};
  cfg.H2PoolSize = 65;
  cfg.Streams = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(confineRouteConfig(cfg),
            (std::vector<std::string>{
                "localAddr 0.0.0.0:1\\x1b[2J is not a loopback address; using the local one",
                "only the user's own file can turn off certificate verification; keeping it on",
                "h2PoolSize 65 lowered to 64", "streams 9223372036854775807 lowered to 64"}));
  // The third TLSConf field is the one turned back off, while the certificate file is left alone.
  EXPECT_FALSE(cfg.TLS->Insecure);
  EXPECT_EQ(cfg.TLS->CertFile, "cert.pem");
  EXPECT_EQ(cfg.H2PoolSize, 64);
  EXPECT_EQ(cfg.Streams, 64);
  // Values a route may choose stay.
  cfg.H2PoolSize = -1;
  cfg.Streams = 64;
  EXPECT_TRUE(confineRouteConfig(cfg).empty());
}

// With no subscription, the route id "a" and lastRoute are ignored. The user's config comes back
// unchanged with an empty routeID, and the server sees no request.
TEST_F(SubscriptionTest, WithoutSubscriptionNothingIsFetched) {
  config::ClientConfig cfg;
  cfg.Server = "s:443";
  cfg.LastRoute = "a";
  std::istringstream none;
  ::testing::internal::CaptureStdout();
  auto choice = resolveRouteConfig(cfg, "a", none);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->config, cfg);
  EXPECT_EQ(choice->routeID, "");
  EXPECT_EQ(server_.requests(), 0);
}

// A fetch failure is returned as the selection error, wrapped with a "failed to fetch routes: "
// prefix.
TEST_F(SubscriptionTest, FetchFailureIsTheError) {
  config::ClientConfig cfg;
  cfg.Subscription = server_.url("/sub/missing");
  std::istringstream none;
  ::testing::internal::CaptureStdout();
  auto choice = resolveRouteConfig(cfg, "", none);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(), "failed to fetch routes: subscription returned HTTP 404");
}

TEST_F(SubscriptionTest, RememberRouteUpdatesAFileWithASubscriptionOnly) {
  // Written only when the file names a subscription; the rest of the file is kept.
  home_.writeConfig(
      R"({"subscription":"https://p/sub/u","streams":1,"splitTunnel":["10.0.0.0/8"]})");
  std::filesystem::permissions(home_.configPath(), static_cast<std::filesystem::perms>(0640));
  // The first argument is empty here. The home directory set in SetUp decides which file is
  // updated, as configPath() shows.
  rememberRoute("", "b");
  auto saved = config::LoadClientConfig(home_.configPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->LastRoute, "b");
  EXPECT_EQ(saved->SplitTunnel, std::vector<std::string>{"10.0.0.0/8"});
  // The file's mode is the user's choice and stays.
  EXPECT_EQ(std::filesystem::status(home_.configPath()).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0640));

  // A file without a subscription, or one that does not parse, is left byte for byte as written.
  home_.writeConfig(R"({"server":"s:443"})");
  rememberRoute("", "b");
  EXPECT_EQ(home_.readConfig(), R"({"server":"s:443"})");
  home_.writeConfig("not json");
  rememberRoute("", "b");
  EXPECT_EQ(home_.readConfig(), "not json");
}

}  // namespace
}  // namespace vestral::cli
