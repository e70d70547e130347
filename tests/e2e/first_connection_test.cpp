// An operator's first user, end to end: `vestral-server genuser` prints a URI, `vestral setup`
// takes it, and curl reaches a web page through `vestral connect` and `vestral-server`.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "tls/test_pki.hpp"

namespace {

using namespace vestral::e2e;
using vestral::testing::CertFiles;
using vestral::testing::KeyType;
using vestral::testing::TestPki;

class FirstConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vestral-first-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "site");
    std::ofstream(dir_ / "site" / "index.html") << "through the tunnel\n";
    // The certificate's first name is the one clients connect to.
    cert_ = pki_.leaf("server", KeyType::kP256, {"localhost"}, {"127.0.0.1"});
    ::chmod(cert_.key.c_str(), 0600);
    serverPort_ = freePort();
    webPort_ = freePort();
    std::ofstream(dir_ / "server.json") << fmt::format(
        R"({{"listen":"127.0.0.1:{}","cert":"{}","key":"{}","users":[],"workers":1,"allowPrivateDestinations":true}})", serverPort_,
        cert_.cert, cert_.key);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string run(const std::string& program, std::vector<std::string> args, int wantStatus) {
    Child c(program, std::move(args),
            {"HOME=" + (dir_ / "home").string(), "SSL_CERT_FILE=" + pki_.caFile()}, dir_ / "out",
            dir_ / "err");
    EXPECT_EQ(c.wait(), wantStatus) << c.err();
    return c.out();
  }

  // genuser's URI → setup → connect → curl; returns the configuration setup wrote.
  std::string connectThrough(const std::string& transport) {
    std::string uri = run(VESTRAL_SERVER_PATH,
                          {"genuser", "-c", (dir_ / "server.json").string(), "--transport",
                           transport, "--fp", "firefox"},
                          0);
    EXPECT_TRUE(uri.starts_with(fmt::format("vestral://localhost:{}/", serverPort_))) << uri;
    EXPECT_TRUE(uri.ends_with("\n"));
    uri.pop_back();
    // The local SOCKS5 port is the user's choice, added to the operator's URI.
    const unsigned short socksPort = freePort();
    uri += fmt::format("&port={}", socksPort);
    EXPECT_NE(run(VESTRAL_CLI_PATH, {"setup", uri}, 0).find("Config saved to: "),
              std::string::npos);
    const std::string config = readFile(dir_ / "home" / ".vestral" / "config.json");

    Child web("/usr/bin/python3",
              {"-m", "http.server", std::to_string(webPort_), "--bind", "127.0.0.1", "--directory",
               (dir_ / "site").string()},
              {}, dir_ / "web.out", dir_ / "web.err");
    // Started after genuser, as the operator restarts it to let the new user in.
    Child server(VESTRAL_SERVER_PATH, {"-c", (dir_ / "server.json").string()}, {},
                 dir_ / "server.out", dir_ / "server.err");
    Child connect(VESTRAL_CLI_PATH, {"connect"},
                  {"HOME=" + (dir_ / "home").string(), "SSL_CERT_FILE=" + pki_.caFile()},
                  dir_ / "connect.out", dir_ / "connect.err");
    EXPECT_TRUE(eventually([&] {
      return portOpen(serverPort_) && portOpen(webPort_) && portOpen(socksPort);
    })) << connect.err()
        << server.err();
    EXPECT_EQ(capture(fmt::format(
                  "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/ 2>&1",
                  socksPort, webPort_)),
              "through the tunnel\n")
        << connect.err() << server.err();
    connect.signal(SIGINT);
    EXPECT_EQ(connect.wait(), 0) << connect.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.err();
    web.signal(SIGTERM);
    web.wait();
    return config;
  }

  TestPki pki_;
  fs::path dir_;
  CertFiles cert_;
  unsigned short serverPort_ = 0;
  unsigned short webPort_ = 0;
};

TEST_F(FirstConnection, H2UriFromGenuserConnects) {
  const std::string config = connectThrough("h2");
  EXPECT_NE(config.find(R"("server": "localhost:)"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("fingerprint": "firefox")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("transport": "h2")"), std::string::npos) << config;
  // A new installation's path is its own, not the well-known default.
  EXPECT_TRUE(std::regex_search(config, std::regex(R"("h2Path": "/api/[0-9a-f]{24}")"))) << config;
}

TEST_F(FirstConnection, RawUriFromGenuserConnects) {
  const std::string config = connectThrough("raw");
  EXPECT_NE(config.find(R"("transport": "raw")"), std::string::npos) << config;
}

}  // namespace
