// setup and routes run as real processes, HOME in a temporary directory, panel on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "config/config.hpp"

#include "cli/run_vestral.hpp"
#include "cli/temp_home.hpp"
#include "support/https_server.hpp"

namespace vestral::cli {
namespace {

using testing::HttpReply;
using testing::HttpsServer;
using testing::Outcome;
using testing::runVestral;
using testing::TempHome;
using testing::TestPki;
using namespace std::chrono_literals;

// Upper and lower case are mixed; the expected files keep the UUID exactly as given.
constexpr std::string_view kUUID = "01234567-89AB-cdef-0123-456789abcdef";
// The masked form the output shows in place of the UUID.
constexpr std::string_view kStars = "************************************";

class CommandTest : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}) {
    return runVestral(args, {"HOME=" + home_.path(), "SSL_CERT_FILE=" + TestPki::get().caFile},
                      input);
  }
  // Only the permission bits, 0777; -1 when stat fails.
  static int mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  TempHome home_;
};

// The exact file setup writes; transport and h2Path are always the defaults here.
std::string expectedConfig(std::string_view server, std::string_view serverName,
                           std::string_view uuid, std::string_view localAddr, std::string_view fp) {
  return fmt::format(
      "{{\n  \"server\": \"{}\",\n  \"serverName\": \"{}\",\n  \"uuid\": \"{}\",\n"
      "  \"localAddr\": \"{}\",\n  \"fingerprint\": \"{}\",\n  \"transport\": \"h2\",\n"
      "  \"h2Path\": \"/api/v1/sync\"\n}}",
      server, serverName, uuid, localAddr, fp);
}

TEST_F(CommandTest, SetupFromConnectionURI) {
  const std::string u(kUUID);
  struct Case {
    std::string uri;
    std::string server, serverName, localAddr, fp;
  } cases[] = {
      {"vestral://vpn.example.com/" + u, "vpn.example.com", "vpn.example.com", "127.0.0.1:1080",
       "chrome"},
      {"vestral://user:pw@vpn.example.com:8443/" + u + "?port=1090&fp=firefox&transport=h2#x",
       "vpn.example.com:8443", "vpn.example.com", "127.0.0.1:1090", "firefox"},
      {"vestral://[2001:db8::1]:443/" + u + "?fp=&port=&fp=safari", "[2001:db8::1]:443",
       "2001:db8::1", "127.0.0.1:1080", "chrome"},
      {"vestral://h:443/%30" + u.substr(1) + "?fp=safari&fp=edge&port=abc", "h:443", "h",
       "127.0.0.1:abc", "safari"},
  };
  for (const auto& c : cases) {
    // An earlier setup's members are gone afterwards.
    home_.writeConfig(R"({"subscription":"https://p/sub/x","lastRoute":"a","streams":3})");
    const Outcome o = run({"setup", c.uri});
    ASSERT_EQ(o.status, 0) << c.uri << "\n" << o.err;
    const std::string want = expectedConfig(c.server, c.serverName, kUUID, c.localAddr, c.fp);
    EXPECT_EQ(home_.readConfig(), want) << c.uri;
    // Standard output repeats the saved file with the UUID masked.
    EXPECT_EQ(o.out, fmt::format("\nConfig saved to: {}\n\n{}\n\nRun: vestral connect\n",
                                 home_.configPath(),
                                 expectedConfig(c.server, c.serverName, kStars, c.localAddr, c.fp)))
        << c.uri;
  }
  // A fresh setup creates the directory with mode 0700 and the file with 0600.
  std::filesystem::remove_all(home_.path() + "/.vestral");
  ASSERT_EQ(run({"setup", cases[0].uri}).status, 0);
  EXPECT_EQ(mode(home_.path() + "/.vestral"), 0700);
  EXPECT_EQ(mode(home_.configPath()), 0600);
}

TEST_F(CommandTest, SetupRefusesBadURIs) {
  const std::string u(kUUID);
  struct Case {
    std::string arg;
    std::string err;  // prefix of standard error
  } cases[] = {
      {"VESTRAL://h/" + u,
       "unknown URI scheme: VESTRAL://h/" + u + "\nexpected vestral:// or sub:// URI\n"},
      {"https://h/" + u, "unknown URI scheme: https://h/"},
      {"vestral:///" + u, "connection URI missing host\n"},
      {"vestral://h", "connection URI missing UUID\n"},
      {"vestral://h/", "connection URI missing UUID\n"},
      {"vestral://h:99999999/" + u, "invalid connection URI: "},
      {"vestral://h/0123456789abcdef0123456789abcdef", "invalid UUID in URI: "},
      {"vestral://h/" + u + "/more", "invalid UUID in URI: "},
      {"sub://", "invalid subscription URI: sub://\nexpected format: sub://domain/uuid\n"},
      {"sub://panel.example", "invalid subscription URI: sub://panel.example\n"},
      {"sub:///id", "invalid subscription URI: sub:///id\n"},
      {"sub://panel.example/", "invalid subscription URI: "},
  };
  for (const auto& c : cases) {
    const Outcome o = run({"setup", c.arg});
    EXPECT_EQ(o.status, 1) << c.arg;
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.arg << "\n" << o.err;
    // No case may create a config file.
    EXPECT_FALSE(std::filesystem::exists(home_.configPath())) << c.arg;
  }
}

TEST_F(CommandTest, InteractiveSetup) {
  const std::string u(kUUID);
  // Prompts end without newlines, so they run together in the output; " myhost " is trimmed, and
  // empty answers take the defaults.
  Outcome o = run({"setup"}, " myhost \n" + u + "\n\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(
      "Vestral Setup\n\nServer [vpn.vestral.example:443]: UUID: SOCKS5 port [1080]: "
      "Fingerprint (chrome/firefox/safari/edge) [chrome]: \nConfig saved to: "))
      << o.out;
  EXPECT_EQ(home_.readConfig(),
            expectedConfig("myhost", "myhost", kUUID, "127.0.0.1:1080", "chrome"));

  // An IPv6 server keeps its brackets in server but not in serverName; "opera" is accepted
  // although the prompt lists four choices.
  o = run({"setup"}, "[::1]:9443\n" + u + "\n1081\nopera\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(home_.readConfig(),
            expectedConfig("[::1]:9443", "::1", kUUID, "127.0.0.1:1081", "opera"));

  // An empty server answer falls back to the default host with port 443.
  o = run({"setup"}, "\n" + u + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(
      home_.readConfig().find(
          "\"server\": \"vpn.vestral.example:443\",\n  \"serverName\": \"vpn.vestral.example\""),
      std::string::npos);
}

TEST_F(CommandTest, InteractiveSetupFailures) {
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "UUID is required\n"},
      {"h:1\n   \n", "UUID is required\n"},
      {"h:1\nnot-a-uuid\n", "invalid UUID: "},
  };
  for (const auto& c : cases) {
    const Outcome o = run({"setup"}, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // The questions after the UUID are never asked.
    EXPECT_EQ(o.out.find("SOCKS5 port"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home_.configPath()));
  }
}

constexpr std::string_view kRoutes = R"({"routes":[
  {"id":"a","name":"Alpha","config":{"server":"a.example:443"}},
  {"id":"b","name":"Beta → Gamma","config":{"server":"b.example:443"}}]})";

TEST_F(CommandTest, SubscriptionSetup) {
  HttpsServer panel([](const std::string& path) -> HttpReply {
    if (path == "/sub/" + std::string(kUUID)) return {200, std::string(kRoutes)};
    return {404, ""};
  });
  const std::string stored = "https://" + panel.hostPort() + "/sub/" + std::string(kUUID);
  struct Case {
    std::string uri, input, lastRoute;
  } cases[] = {
      {"sub://" + panel.hostPort() + "/" + std::string(kUUID), "2\n", "b"},
      {"sub://" + panel.hostPort() + "/sub/" + std::string(kUUID), " 2 \n", "b"},
      {"sub://" + panel.hostPort() + "/" + std::string(kUUID), "", "a"},
      {"sub://" + panel.hostPort() + "/" + std::string(kUUID), "0\n", "a"},
      {"sub://" + panel.hostPort() + "/" + std::string(kUUID), "99\n", "a"},
      {"sub://" + panel.hostPort() + "/" + std::string(kUUID), "x\n", "a"},
  };
  for (const auto& c : cases) {
    const Outcome o = run({"setup", c.uri}, c.input);
    ASSERT_EQ(o.status, 0) << c.uri << o.err;
    auto cfg = config::LoadClientConfig(home_.configPath());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Subscription, stored);
    EXPECT_EQ(cfg->Streams, 1);
    EXPECT_EQ(cfg->LastRoute, c.lastRoute) << c.input;
    EXPECT_NE(
        o.out.find("✅ Subscription saved.\n\nFetching available routes...\nAvailable routes:\n"
                   "  1. Alpha\n  2. Beta → Gamma\n\nSelect default route [1-2, Enter=first]: "),
        std::string::npos)
        << o.out;
    // The stored subscription is echoed with the UUID part masked, and the raw UUID appears
    // nowhere on standard output.
    EXPECT_NE(o.out.find("\"subscription\": \"https://" + panel.hostPort() + "/sub/" +
                         std::string(kStars) + "\""),
              std::string::npos);
    EXPECT_EQ(o.out.find(std::string(kUUID)), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("Run: vestral connect\n\n✅ Default route set to: " +
                                std::string(c.lastRoute == "a" ? "Alpha" : "Beta → Gamma") +
                                "\nRun 'vestral connect' to start VPN.\n"))
        << o.out;
  }
  // A panel that fails leaves the subscription stored and ends normally.
  const Outcome o = run({"setup", "sub://" + panel.hostPort() + "/other"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(
      o.out.ends_with("Could not fetch routes: subscription returned HTTP 404\n"
                      "Run 'vestral connect' to pick a route next time.\n"))
      << o.out;
  EXPECT_EQ(config::LoadClientConfig(home_.configPath())->Subscription,
            "https://" + panel.hostPort() + "/sub/other");
}

TEST_F(CommandTest, SaveFailureLeavesNoFile) {
  // HOME/.vestral exists as a file: the directory cannot be made.
  std::ofstream(home_.path() + "/.vestral") << "x";
  Outcome o = run({"setup", "vestral://h/" + std::string(kUUID)});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("failed to create directory " + home_.path() + "/.vestral: "))
      << o.err;
  std::filesystem::remove(home_.path() + "/.vestral");
  // The target is a directory: an error, and no temporary is left.
  std::filesystem::create_directories(home_.configPath() + "/keep");
  o = run({"setup", "vestral://h/" + std::string(kUUID)});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("failed to write config: ")) << o.err;
  EXPECT_TRUE(std::filesystem::is_directory(home_.configPath() + "/keep"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(home_.path() + "/.vestral"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

// A TCP listener on loopback that accepts and drops connections, for --ping.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CommandTest, RoutesListAndPing) {
  Listener direct;
  Listener hopped;
  // A listener destroyed at the end of this scope leaves a port that was bound and is now closed.
  int closedPort = 0;
  {
    Listener gone;
    closedPort = gone.port();
  }
  // d1's exitIP equals its server, so one address shows; h1's differs, so both show; noserver has
  // a config without a server; bare has no config, so its exitIP follows a dash.
  const std::string routes = fmt::format(R"({{"routes":[
    {{"id":"d1","name":"Direct","exitIP":"127.0.0.1","config":{{"server":"127.0.0.1:{}"}}}},
    {{"id":"h1","name":"In → Out","exitIP":"203.0.113.9","config":{{"server":"127.0.0.1:{}"}}}},
    {{"id":"dead","name":"Dead","config":{{"server":"127.0.0.1:{}"}}}},
    {{"id":"noserver","name":"No server","config":{{"uuid":"x"}}}},
    {{"id":"bare","name":"Bare","exitIP":"198.51.100.7"}}]}})",
                                         direct.port(), hopped.port(), closedPort);
  HttpsServer panel([&](const std::string&) { return HttpReply{200, routes}; });
  home_.writeConfig(R"({"subscription":")" + panel.url("/sub/u") + R"("})");

  Outcome o = run({"routes"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("Fetching routes from subscription...\n\nAvailable routes:\n"
                               "  1. Direct (d1) [127.0.0.1]\n"
                               "  2. In → Out (h1) [127.0.0.1 → 203.0.113.9]\n"
                               "  3. Dead (dead) [127.0.0.1]\n"
                               "  4. No server (noserver)\n"
                               "  5. Bare (bare) — 198.51.100.7\n"
                               "\nTip: use --ping to measure latency to each route\n"));

  // -c names the same file explicitly; latencies vary, so the regex accepts any digits, and both
  // live routes are recommended since each sits in a category of its own.
  o = run({"routes", "--ping", "-c", home_.configPath()});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::regex want(
      "Fetching routes from subscription...\nMeasuring latency...\n\nAvailable routes:\n"
      "  1\\. Direct \\(d1\\) \\[127\\.0\\.0\\.1\\]  \\[tcp: [0-9]+ms\\]  ⭐ recommended\n"
      "  2\\. In → Out \\(h1\\) \\[127\\.0\\.0\\.1 → 203\\.0\\.113\\.9\\]  \\[tcp: [0-9]+ms\\]  ⭐ "
      "recommended\n"
      "  3\\. Dead \\(dead\\) \\[127\\.0\\.0\\.1\\]  \\[timeout\\]\n"
      "  4\\. No server \\(noserver\\)  \\[timeout\\]\n"
      "  5\\. Bare \\(bare\\) — 198\\.51\\.100\\.7  \\[timeout\\]\n"
      "\nLegend: ⭐ = lowest latency in its category\n");
  EXPECT_TRUE(std::regex_match(o.out, want)) << o.out;
}

TEST_F(CommandTest, RoutesCommandLineAndConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string config;  // written first unless empty
    std::string err;
  } cases[] = {
      {{"routes", "-c"}, "", "usage: vestral routes [-c config.json] [--ping] [--check]\n"},
      {{"routes", "--fast"}, "", "unknown flag: --fast\n"},
      {{"routes", "--ping", "--check"}, "", "--ping and --check are mutually exclusive\n"},
      {{"routes"}, "", "failed to load config: read config "},
      {{"routes"},
       R"({"server":"s:1"})",
       "no subscription configured\nset up with: vestral setup sub://domain/uuid\n"},
      {{"routes"},
       R"({"subscription":"https://127.0.0.1:1/sub/u"})",
       "failed to fetch routes: fetch subscription: "},
  };
  for (const auto& c : cases) {
    // The config is removed before each case, so the no-file case finds none and the others start
    // only from their own text.
    std::filesystem::remove_all(home_.path() + "/.vestral");
    if (!c.config.empty()) home_.writeConfig(c.config);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
  }
  std::filesystem::remove_all(home_.path() + "/.vestral");
  const Outcome o = run({"routes"});
  // Besides the load error, a missing file ends with the hint to run setup.
  EXPECT_TRUE(o.err.ends_with("\n\nRun 'vestral setup' to create a config file.\n")) << o.err;
}

}  // namespace
}  // namespace vestral::cli
