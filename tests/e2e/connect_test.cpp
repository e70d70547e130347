// The connect command as a user runs it: its argument and configuration errors, and real curl
// traffic through `vestral connect` and `vestral-server` on both carriers, ended by SIGINT.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace {

using namespace vestral::e2e;

// The usage text that follows most argument errors in the table below, on its own or after an
// "unknown flag" line.
constexpr const char* kUsage =
    "usage: vestral connect [-c config.json] [--proxy] [--tun] [--no-fallback] [--route <id>]\n";
// The one identity in every config here; the server lists it as its only user.
constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

// Each test gets its own directory, named from the process id and test name so that parallel runs
// and sibling tests never share files. Its home subdirectory becomes HOME, so the CLI's default
// config lookup stays inside it.
class ConnectCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vestral-connect-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
  }
  // Removes configs, certificates and captured output together.
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Child passes env as the complete environment, so the CLI sees only HOME plus what the caller
  // adds. "connect" is put first so callers list just its flags.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("HOME=" + (dir_ / "home").string());
    args.insert(args.begin(), "connect");
    Child c(VESTRAL_CLI_PATH, args, env, dir_ / "out", dir_ / "err");
    // Waiting first ensures the output files are complete before they are read back.
    const int status = c.wait();
    return {status, c.out(), c.err()};
  }

  fs::path dir_;
};

TEST_F(ConnectCommand, ArgumentAndConfigurationErrors) {
  // The .vestral directory exists without a config.json, so "missing default config" is reached
  // with the directory present; the last check writes a broken file there.
  fs::create_directories(dir_ / "home" / ".vestral");
  std::ofstream(dir_ / "bad.json") << "{";
  // Valid JSON whose uuid is rejected, so the failure comes after parsing.
  std::ofstream(dir_ / "baduuid.json") << R"({"server":"127.0.0.1:1","uuid":"nope"})";
  const std::string hint =
      "No config found. Quick setup:\n  vestral setup sub://" VESTRAL_EXAMPLE_PANEL_HOST
      "/YOUR-UUID\n"
      "Or create a config file and pass it with -c config.json\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its start when it ends in "..."
    // When true, only the start of standard error is compared, because the rest of the message
    // varies.
    bool prefix = false;
  };
  // "-c --tun" shows that -c takes the next word as its path even when it starts with dashes.
  const std::vector<Case> cases = {
      {"-c without value", {"-c"}, kUsage},
      {"--route without value", {"--route"}, "usage: vestral connect --route <route-id>\n"},
      {"word without dashes", {"foo"}, std::string("unknown flag: foo\n") + kUsage},
      {"-h is no option", {"-h"}, std::string("unknown flag: -h\n") + kUsage},
      {"-c takes --tun as the path",
       {"-c", "--tun"},
       "failed to load config: read config --tun",
       true},
      {"missing default config", {}, hint},
      {"explicit path that does not parse",
       {"-c", (dir_ / "bad.json").string()},
       "failed to load config: ",
       true},
      {"bad identity", {"-c", (dir_ / "baduuid.json").string()}, "invalid uuid in config: ", true},
      // The mode pre-checks come before the configuration is even looked for.
      {"--proxy with --tun", {"--proxy", "--tun"}, "--tun and --proxy are mutually exclusive\n"},
      {"--tun with --proxy", {"--tun", "-c", "none.json", "--proxy"},
       "--tun and --proxy are mutually exclusive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.args);
    // Every case fails with status 1 and writes nothing to standard output.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // A file at the default path that does not parse is the user's: its failure is shown, and no
  // setup that would replace it is suggested.
  std::ofstream(dir_ / "home" / ".vestral" / "config.json") << "{";
  const Outcome broken = run({});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("failed to load config: parse config: ")) << broken.err;
  EXPECT_EQ(broken.err.find("setup"), std::string::npos) << broken.err;
}

TEST_F(ConnectCommand, TunModeNeedsRoot) {
  // The CLI path comes first so that setpriv, when used, receives it as the program to run.
  std::vector<std::string> args = {VESTRAL_CLI_PATH, "connect", "--tun"};
  // As root, setpriv drops to uid and gid 65534 with no supplementary groups, so the root check
  // still fails.
  if (::getuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    // Without setpriv the path is dropped here, because Child already supplies the program as
    // argv[0].
    args.erase(args.begin());
  }
  Child c(::getuid() == 0 ? "/usr/bin/setpriv" : VESTRAL_CLI_PATH, args,
          {"HOME=" + (dir_ / "home").string()}, dir_ / "out", dir_ / "err");
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.err(), "TUN mode requires root privileges.\nRun with: sudo vestral connect --tun\n");
}

TEST_F(ConnectCommand, ListenFailure) {
  // 256 is out of range for an IPv4 octet, so the SOCKS5 listener cannot be opened and the error
  // names the address.
  std::ofstream(dir_ / "c.json") << fmt::format(
      R"({{"server":"127.0.0.1:1","serverName":"localhost","uuid":"{}","localAddr":"256.0.0.1:1080"}})",
      kUser);
  const Outcome o = run({"-c", (dir_ / "c.json").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.find("listen 256.0.0.1:1080: ") != std::string::npos) << o.err;
}

TEST_F(ConnectCommand, CarriesCurlTrafficAndStopsOnSigint) {
  const std::string d = dir_.string();
  // Builds a throwaway P-256 CA and a localhost leaf carrying a DNS subject alternative name; the
  // client trusts it through SSL_CERT_FILE. A nonzero shell status stops the test.
  ASSERT_EQ(
      std::system(
          fmt::format(
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
              "/CN=ca "
              "-keyout {0}/ca.key -out {0}/ca.pem >/dev/null 2>&1 && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
              "-keyout {0}/key.pem -out {0}/s.csr >/dev/null 2>&1 && "
              "printf 'subjectAltName=DNS:localhost\\n' > {0}/san.ext && "
              "openssl x509 -req -in {0}/s.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
              "-days 2 "
              "-extfile {0}/san.ext -out {0}/cert.pem >/dev/null 2>&1",
              d)
              .c_str()),
      0);
  fs::create_directories(dir_ / "site");
  std::ofstream(dir_ / "site" / "index.html") << "through the tunnel\n";

  const unsigned short serverPort = freePort();
  const unsigned short webPort = freePort();
  std::ofstream(dir_ / "server.json") << fmt::format(
      R"({{"listen":"127.0.0.1:{}","cert":"{}/cert.pem","key":"{}/key.pem","users":["{}"],"workers":1,"allowPrivateDestinations":true}})",
      serverPort, d, d, kUser);
  Child web("/usr/bin/python3",
            {"-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1", "--directory",
             d + "/site"},
            {}, dir_ / "web.out", dir_ / "web.err");
  Child server(VESTRAL_SERVER_PATH, {"-c", d + "/server.json"}, {}, dir_ / "server.out",
               dir_ / "server.err");
  // eventually polls every 50 ms for up to 20 s by default.
  ASSERT_TRUE(eventually([&] { return portOpen(serverPort) && portOpen(webPort); }));

  // The server and web server are shared by both transports; each transport gets a fresh SOCKS5
  // port, config file and client.
  for (const char* transport : {"raw", "h2"}) {
    SCOPED_TRACE(transport);
    const unsigned short socksPort = freePort();
    const fs::path cfg = dir_ / fmt::format("client-{}.json", transport);
    std::ofstream(cfg) << fmt::format(
        R"({{"server":"127.0.0.1:{}","serverName":"localhost","uuid":"{}","localAddr":"127.0.0.1:{}","transport":"{}"}})",
        serverPort, kUser, socksPort, transport);
    // Only SSL_CERT_FILE is set, so the config comes solely from -c, and standard output is a file
    // rather than a terminal.
    Child connect(VESTRAL_CLI_PATH, {"connect", "-c", cfg.string()},
                  {"SSL_CERT_FILE=" + d + "/ca.pem"}, dir_ / "connect.out", dir_ / "connect.err");
    ASSERT_TRUE(eventually([&] { return portOpen(socksPort); })) << connect.err();
    // curl names the destination to the proxy in two different ways under these flags, and both
    // must reach the page.
    for (const char* mode : {"--socks5-hostname", "--socks5"}) {
      EXPECT_EQ(
          capture(fmt::format("curl -sS --max-time 30 {} 127.0.0.1:{} http://127.0.0.1:{}/ 2>&1",
                              mode, socksPort, webPort)),
          "through the tunnel\n")
          << mode;
    }
    // SIGINT is the orderly stop: status 0, plus the exact banner on standard output.
    connect.signal(SIGINT);
    EXPECT_EQ(connect.wait(), 0);
    EXPECT_EQ(connect.out(),
              fmt::format("Connected ✓ — SOCKS5 proxy on 127.0.0.1:{}\n\n", socksPort));
    const std::string log = connect.err();
    // A carriage return followed by an erase-line escape would mean a redrawn status line, which
    // must not appear when standard error is not a terminal.
    EXPECT_EQ(log.find("\r\33[K"), std::string::npos) << "status line without a terminal";
    // Each line is searched for independently, so their order is not checked and other log lines
    // may appear.
    for (const std::string& line :
         {std::string("[INF] vestral: Vestral v2 client starting\n"),
          fmt::format("[INF] vestral: server: 127.0.0.1:{} (SNI: localhost)\n", serverPort),
          fmt::format("[INF] vestral: TLS fingerprint: chrome, transport: {}\n", transport),
          fmt::format("[INF] vestral: SOCKS5 listener: 127.0.0.1:{}\n", socksPort),
          std::string("[INF] vestral: ready — accepting SOCKS5 connections\n"),
          fmt::format("[INF] vpnlib: proxy: 127.0.0.1:{}\n", webPort),
          std::string("[INF] vestral: shutting down\n")}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
  }
  // The server must exit 0 on SIGTERM; the web server's status is only collected, not checked.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  web.signal(SIGTERM);
  web.wait();
}

}  // namespace
