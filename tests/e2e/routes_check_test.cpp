// `vestral routes --check` end to end: routes from a real HTTPS panel, each brought up in turn
// through the engine to a real vestral-server, and the address echo service reached through the
// tunnel. The echo host is the build's own setting: only the server side of the tunnel can
// resolve it (a hosts file of its own), and it listens on port 443 of a network namespace that
// the test makes for itself.
#include <regex>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/fake_macos_tools.hpp"
#include "support/https_server.hpp"

namespace {

using namespace vestral::e2e;
using Json = nlohmann::json;
using vestral::testing::HttpReply;
using vestral::testing::HttpsServer;
using vestral::testing::TestPki;

constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

TEST(RoutesCheck, EachRouteThroughItsOwnTunnel) {
  int netns = -1;
  if (!vestral::testing::enterNetNamespace(netns)) {
    GTEST_SKIP() << "needs permission to create a network namespace";
  }
  char tmpl[] = "/tmp/vestral-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const TestPki pki = TestPki::make("DNS:" VESTRAL_IP_ECHO_HOST);

  HttpsServer echo(
      [](const std::string& path) {
        return path == "/ip" ? HttpReply{200, R"({"origin":"198.51.100.7"})"} : HttpReply{404, ""};
      },
      pki, 443);
  const unsigned short serverPort = freePort();
  std::ofstream(dir / "server.json") << Json{
      {"listen", fmt::format("127.0.0.1:{}", serverPort)},
      {"cert", pki.certFile},
      {"key", pki.keyFile},
      {"users", {kUser}},
      {"workers", 1},
      {"allowPrivateDestinations", true}}.dump();
  std::ofstream(dir / "hosts") << "127.0.0.1 " VESTRAL_IP_ECHO_HOST "\n";
  Child server(
      "/usr/bin/unshare",
      withHostsFile(dir / "hosts", VESTRAL_SERVER_PATH, {"-c", (dir / "server.json").string()}), {},
      dir / "server.out", dir / "server.err");
  ASSERT_TRUE(eventually([&] { return portOpen(serverPort); })) << server.err();

  const std::string serverAddr = fmt::format("127.0.0.1:{}", serverPort);
  const Json base = {{"server", serverAddr}, {"serverName", "localhost"}, {"uuid", kUser}};
  Json noServer = base;
  noServer["server"] = "127.0.0.1:1";
  Json busyListener = base;
  busyListener["localAddr"] = serverAddr;
  const Json routes = {{"routes",
                        {{{"id", "ok"}, {"name", "OK"}, {"config", base}},
                         {{"id", "gone"}, {"name", "Gone"}},
                         {{"id", "a-very-long-route-id"}, {"name", "Long"}, {"config", noServer}},
                         {{"id", "x"}, {"name", "X"}, {"config", busyListener}}}}};
  HttpsServer panel(
      [&](const std::string& path) {
        return path == "/sub/me" ? HttpReply{200, routes.dump()} : HttpReply{404, ""};
      },
      pki);
  std::ofstream(dir / "config.json") << Json{{"subscription", panel.url("/sub/me")}}.dump();

  // The proxy variables would send the echo request around the tunnel (where its host does not
  // resolve) or to nowhere: the check goes through the tunnel whatever they say.
  Child check(VESTRAL_CLI_PATH, {"routes", "--check", "-c", (dir / "config.json").string()},
              {"HOME=" + dir.string(), "SSL_CERT_FILE=" + pki.caFile, "no_proxy=*", "NO_PROXY=*",
               "https_proxy=http://127.0.0.1:1", "ALL_PROXY=socks5://127.0.0.1:1"},
              dir / "check.out", dir / "check.err");
  EXPECT_EQ(check.wait(), 0);
  const std::string out = check.out();
  // The first route has no localAddr: its tunnel listens on 127.0.0.1:10800.
  const std::regex want(
      "Fetching routes from subscription\\.\\.\\.\n"
      "\nChecking routes\\.\\.\\.\n"
      "  1\\. ok             ✓  exit: 198\\.51\\.100\\.7       \\[[0-9]+ms\\]\n"
      "  2\\. gone           ✗  no config\n"
      "  3\\. a-very-long-route-id ✗  request failed: [^\n]+\n"
      "  4\\. x              ✗  listen 127\\.0\\.0\\.1:" +
      std::to_string(serverPort) + ": address already in use\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out << check.err();
  EXPECT_EQ(echo.requests(), 1);
  EXPECT_NE(check.err().find("[INF] vpnlib: proxy: " VESTRAL_IP_ECHO_HOST ":443"),
            std::string::npos)
      << check.err();

  server.signal(SIGTERM);
  server.wait();
  vestral::testing::leaveNetNamespace(netns);
  fs::remove_all(pki.dir);
  fs::remove_all(dir);
}

}  // namespace
