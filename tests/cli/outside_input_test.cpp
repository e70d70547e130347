// What comes from outside the user's own hands, through the real program: the settings file when
// another user (root) rewrites it, a hostile subscription panel, proxy variables of the
// environment, and connection URIs. HOME is a temporary directory; panels run on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cli/run_vestral.hpp"
#include "cli/temp_home.hpp"
#include "config/config.hpp"
#include "e2e/e2e_support.hpp"
#include "support/https_server.hpp"
#include "support/sanitizers.hpp"

namespace vestral::cli {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpsServer;
using testing::Outcome;
using testing::runVestral;
using testing::TempHome;
using testing::TestPki;
using namespace std::chrono_literals;

// A well-formed UUID for the connection URIs and the "open" route, so those runs fail or succeed
// only on the settings under test; the memory panel's route uses "x" instead so that its identity
// fails to parse.
constexpr std::string_view kUUID = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
// The uid given to files the child must rewrite; own() sets it as the gid too, and the test runs
// as root, so the file's owner differs from the writing process.
constexpr unsigned kUser = 1000;

// A port on loopback that nobody listens on.
int closedPort() {
  // Binding port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
  // closing the socket leaves that port with no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order, so it is converted before it is returned as a plain number.
  return ntohs(addr.sin_port);
}

// Fields stay zero or false when stat fails, so a missing path reads as uid 0, gid 0, mode 0.
struct FileInfo {
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  bool isLink = false;
};
// lstat looks at the path itself to tell whether it is a symlink, while stat follows the link, so
// uid, gid and mode describe the target; masking with 07777 keeps the permission, setuid, setgid
// and sticky bits and drops the file type.
FileInfo fileInfo(const std::string& path) {
  struct stat st {};
  FileInfo info;
  if (::lstat(path.c_str(), &st) == 0) info.isLink = S_ISLNK(st.st_mode);
  if (::stat(path.c_str(), &st) == 0) {
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode & 07777;
  }
  return info;
}

// Names in `dir` that a writer left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // ".tmp-" may occur anywhere in the name, so a temporary counts whether the marker comes first
    // or last.
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Each test gets a fresh temporary HOME; run() points the child at it and at the test CA, so the
// child resolves its config under that HOME and trusts the loopback HTTPS panels.
class OutsideInputTest : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args, const std::string& input = {},
              std::vector<std::string> env = {}) {
    // HOME and SSL_CERT_FILE are appended after whatever the case supplies, so a case's proxy
    // variables travel alongside them.
    env.push_back("HOME=" + home_.path());
    env.push_back("SSL_CERT_FILE=" + TestPki::get().caFile);
    // runVestral hands the child only this list as its environment, so no variable of the test
    // process reaches it.
    return runVestral(args, env, input);
  }
  std::string path(const std::string& rel) const { return home_.path() + "/" + rel; }
  void write(const std::string& file, const std::string& text) const {
    // Parent directories are made first, so a case can place a file under dotfiles/ or .vestral/
    // before either exists.
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << text;
  }
  // The same number is used as both uid and gid, which is why the checks compare gid against
  // kUser.
  void own(const std::string& file, unsigned uid, unsigned mode) const {
    ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  TempHome home_;
};

// A route whose identity does not parse: connect remembers it and then stops with status 1
// before it opens any listener.
HttpReply memoryPanel(const std::string& path) {
  // Every path other than /sub/me gets 404, so a client that asks for the wrong path fails with a
  // fetch error instead of the expected identity error.
  if (path != "/sub/me") return {404, ""};
  return {200,
          R"({"routes":[{"id":"r1","name":"R1","config":{"server":"127.0.0.1:1","uuid":"x"}}]})"};
}

// Runs setup and connect as root against files that belong to uid 1000 and checks that owner,
// group, mode and symlinks survive each rewrite, that broken files are left byte for byte and that
// no temporary file remains.
TEST_F(OutsideInputTest, RewritesKeepTheUsersFile) {
  // chown to another uid needs privilege, so without root no case could set up its file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  HttpsServer panel(memoryPanel);
  const std::string sub = panel.url("/sub/me");
  const std::string setupURI = "vestral://vpn.example:443/" + std::string(kUUID);
  // The default config path under the temporary HOME, where the child looks when no -c is given.
  const std::string cfg = home_.configPath();
  // prepare builds the files, args are run, status and errPrefix describe the expected end, and
  // check inspects the files afterwards.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"setup over a file of uid 1000",
       [&] {
         write(cfg, R"({"server":"old:1"})");
         // Mode 0640 and owner 1000 before a root process rewrites the file; the check expects
         // both unchanged and only the server replaced.
         own(cfg, kUser, 0640);
       },
       {"setup", setupURI},
       0,
       "",
       [&] {
         const FileInfo f = fileInfo(cfg);
         EXPECT_EQ(f.uid, kUser);
         EXPECT_EQ(f.gid, kUser);
         EXPECT_EQ(f.mode, 0640u);
         EXPECT_EQ(config::LoadClientConfig(cfg)->Server, "vpn.example:443");
       }},
      {"setup through a relative symlink",
       [&] {
         write(path("dotfiles/vestral.json"), R"({"server":"old:1"})");
         own(path("dotfiles/vestral.json"), kUser, 0644);
         // create_symlink makes no parent directories, so .vestral must exist first; from
         // .vestral/ the link "../dotfiles/vestral.json" resolves to HOME/dotfiles/vestral.json.
         fs::create_directories(path(".vestral"));
         fs::create_symlink("../dotfiles/vestral.json", cfg);
       },
       {"setup", setupURI},
       0,
       "",
       [&] {
         // The path must still be a link with the same relative text, so the writer replaced the
         // target's content rather than the link.
         EXPECT_TRUE(fileInfo(cfg).isLink);
         EXPECT_EQ(fs::read_symlink(cfg).string(), "../dotfiles/vestral.json");
         const FileInfo f = fileInfo(path("dotfiles/vestral.json"));
         EXPECT_EQ(f.uid, kUser);
         EXPECT_EQ(f.mode, 0644u);
         EXPECT_EQ(config::LoadClientConfig(cfg)->Server, "vpn.example:443");
         // A temporary would sit beside the target, so dotfiles/ is the directory searched for
         // leftovers here.
         EXPECT_TRUE(leftovers(path("dotfiles")).empty());
       }},
      {"connect as root remembers the route in a file of uid 1000",
       [&] {
         write(cfg, R"({"subscription":")" + sub + R"(","streams":1})");
         // Mode 0600 and owner 1000; connect fails later with status 1, yet the check expects
         // LastRoute "r1" saved with owner and mode kept.
         own(cfg, kUser, 0600);
       },
       {"connect", "--route", "r1"},
       1,
       "invalid uuid in config: ",
       [&] {
         const FileInfo f = fileInfo(cfg);
         EXPECT_EQ(f.uid, kUser);
         EXPECT_EQ(f.mode, 0600u);
         EXPECT_EQ(config::LoadClientConfig(cfg)->LastRoute, "r1");
       }},
      {"connect -c remembers the route in the file it read",
       [&] {
         write(cfg, R"({"subscription":")" + sub + R"(","lastRoute":"old"})");
         // The home file already names lastRoute "old"; with -c the route must land in work.json,
         // and the home file must stay byte for byte as written.
         write(path("work.json"), R"({"subscription":")" + sub + R"("})");
       },
       {"connect", "-c", path("work.json"), "--route", "r1"},
       1,
       "invalid uuid in config: ",
       [&] {
         EXPECT_EQ(config::LoadClientConfig(path("work.json"))->LastRoute, "r1");
         EXPECT_EQ(home_.readConfig(), R"({"subscription":")" + sub + R"(","lastRoute":"old"})");
       }},
      {"connect with a broken file names the failure and offers no setup",
       [&] { write(cfg, R"({"server":)"); },
       {"connect"},
       1,
       "failed to load config: parse config: ",
       [&] { EXPECT_EQ(home_.readConfig(), R"({"server":)"); }},
      {"routes with a broken file offers no setup either",
       [&] { write(cfg, "[]"); },
       {"routes"},
       1,
       "failed to load config: parse config: ",
       [&] { EXPECT_EQ(home_.readConfig(), "[]"); }},
      {"a missing file still gets the quick-setup hint",
       [] {},
       {"connect"},
       1,
       "No config found. Quick setup:\n",
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories are cleared before each case, so a file or symlink from the previous case
    // cannot change the next one.
    fs::remove_all(path(".vestral"));
    fs::remove_all(path("dotfiles"));
    c.prepare();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.errPrefix)) << o.err;
    // Every failure except the missing-file case must not mention quick setup, so an existing but
    // broken file is never met with advice to overwrite it.
    if (c.status != 0 && !c.errPrefix.starts_with("No config")) {
      EXPECT_EQ(o.err.find("Quick setup"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("vestral setup"), std::string::npos) << o.err;
    }
    c.check();
    // directory_iterator throws on a missing directory, hence the existence check before looking
    // for leftovers.
    if (fs::exists(path(".vestral"))) {
      EXPECT_TRUE(leftovers(path(".vestral")).empty());
    }
  }
}

// Escape sequences in texts: OSC retitles the terminal, CSI recolours and clears it.
constexpr std::string_view kHostileName = "\x1b]0;owned\x07Red\x1b[31m\x1b[2J";
// The rendering the child must print: each ESC appears as the four characters \x1b and BEL as \a,
// and the rest of the text is unchanged.
constexpr std::string_view kShownName = "\\x1b]0;owned\\aRed\\x1b[31m\\x1b[2J";

// Feeds escape sequences and out-of-range settings from a panel to routes, setup and connect, and
// checks that terminal control bytes never reach the output and that the "open" route is reined
// in.
TEST_F(OutsideInputTest, HostilePanel) {
  // listenPort is the localAddr of the user's own config; openPort is the address the hostile
  // route asks for.
  const int listenPort = closedPort();
  const int openPort = closedPort();
  // The first route has escape codes in its id, name and exitIP and no config; "open" asks for
  // every interface, no certificate checks and huge pool sizes.
  const nlohmann::json hostile = {
      {"routes",
       {{{"id", "e\x1b[2J"}, {"name", std::string(kHostileName)}, {"exitIP", "\x1b[5m1.2.3.4"}},
        {{"id", "open"},
         {"name", "Open"},
         {"config",
          {{"server", "127.0.0.1:1"},
           {"serverName", "localhost"},
           {"uuid", kUUID},
           {"localAddr", fmt::format("0.0.0.0:{}", openPort)},
           {"tls", {{"insecure", true}}},
           {"h2PoolSize", 1000000000000},
           {"streams", 100000000}}}}}}};
  std::string many = R"({"routes":[)";
#ifdef VESTRAL_TSAN
  // ThreadSanitizer makes each of the three connection attempts per route many times slower; a
  // tenth of the routes still opens far more sockets than a descriptor limit allows at once.
  constexpr int kManyRoutes = 10000;
#else
  // A hundred thousand routes, each pinged, exceed at once the descriptors a process may hold, so
  // the run passes only if the measurement is bounded.
  constexpr int kManyRoutes = 100000;
#endif
  for (int i = 0; i < kManyRoutes; ++i) {
    many += R"({"config":{"server":"127.0.0.1:1"}},)";
  }
  // The loop leaves a trailing comma; with two routes "...},{...}," becomes "...},{...}]" and then
  // "...}]}".
  many.back() = ']';
  many += '}';
  HttpsServer panel([&](const std::string& p) -> HttpReply {
    if (p == "/sub/hostile") return {200, hostile.dump()};
    if (p == "/sub/many") return {200, many};
    return {404, ""};
  });
  // Each call rewrites the user's config with a new subscription path and the same localAddr on
  // listenPort.
  const auto useSub = [&](const std::string& name) {
    home_.writeConfig(fmt::format(R"({{"subscription":"{}","localAddr":"127.0.0.1:{}"}})",
                                  panel.url("/sub/" + name), listenPort));
  };

  struct Case {
    const char* name;
    std::string sub;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> want;  // parts of standard output
  };
  const Case cases[] = {
      {"routes lists names, IDs and exit addresses escaped",
       "hostile",
       {"routes"},
       "",
       {fmt::format("  1. {} (e\\x1b[2J) — \\x1b[5m1.2.3.4\n", kShownName)}},
      {"setup lists names escaped",
       "",
       {"setup", "sub://" + panel.hostPort() + "/hostile"},
       "1\n",
       {fmt::format("  1. {}\n", kShownName),
        fmt::format("✅ Default route set to: {}\n", kShownName)}},
      {"connect's prompt lists them escaped",
       "hostile",
       {"connect"},
       "x\n",
       {fmt::format("  1. {} (e\\x1b[2J)\n", kShownName)}},
      {"a hundred thousand routes are measured without running out of anything",
       "many",
       {"routes", "--ping"},
       "",
       {fmt::format("  {}.  () [127.0.0.1]  [timeout]\n", kManyRoutes)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty sub keeps the config from the previous case; the setup case takes its subscription
    // from the URI instead.
    if (!c.sub.empty()) useSub(c.sub);
    const Outcome o = run(c.args, c.input);
    for (const std::string& w : c.want) {
      EXPECT_NE(o.out.find(w), std::string::npos) << w << "\n" << o.out.substr(0, 2000);
    }
    // Checked for every case, including the many-route one: no raw ESC on either stream and no BEL
    // on standard output.
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.out.find('\x07'), std::string::npos);
  }

  // The route that asks to listen on every interface, without certificate checks and with
  // enormous pools runs on the user's loopback address, verified, with capped pools.
  useSub("hostile");
  const fs::path dir = home_.path();
  // The child runs in the background with its output sent to files, so the test can wait for its
  // listener and then stop it.
  e2e::Child connect(VESTRAL_CLI_PATH, {"connect", "--route", "open"},
                     {"HOME=" + home_.path(), "SSL_CERT_FILE=" + TestPki::get().caFile},
                     dir / "connect.out", dir / "connect.err");
  // Readiness is waited for on listenPort, the user's own address, not on openPort, the address
  // the route asked for.
  ASSERT_TRUE(e2e::eventually([&] {
    return e2e::portOpen(static_cast<unsigned short>(listenPort));
  })) << connect.err();
  connect.signal(SIGTERM);
  // A stop by SIGTERM must still end with status 0.
  EXPECT_EQ(connect.wait(), 0);
  EXPECT_NE(
      connect.out().find(fmt::format("Connected ✓ — SOCKS5 proxy on 127.0.0.1:{}\n", listenPort)),
      std::string::npos)
      << connect.out();
  const std::string err = connect.err();
  // One warning per overridden setting: the loopback address, certificate verification kept on,
  // and both pool sizes cut to 64.
  for (const std::string& w :
       {fmt::format("route \"open\": localAddr 0.0.0.0:{} is not a loopback address; using the "
                    "local one",
                    openPort),
        std::string("route \"open\": only the user's own file can turn off certificate "
                    "verification; keeping it on"),
        std::string("route \"open\": h2PoolSize 1000000000000 lowered to 64"),
        std::string("route \"open\": streams 100000000 lowered to 64")}) {
    EXPECT_NE(err.find(w), std::string::npos) << w << "\n" << err;
  }
}

// A TCP listener that accepts everything: what a proxy looks like to a client that uses it.
class AcceptAll {
 public:
  // Port 0 lets the kernel choose; accept is never called, yet connections complete in the
  // kernel's backlog of up to 64, so a client sees the proxy answer at once.
  AcceptAll() {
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
  ~AcceptAll() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// If pings went through the proxy variables, the accept-all listener would answer at once and give
// the dead route a latency; the expected line is [timeout] and no recommendation.
TEST_F(OutsideInputTest, ProxyVariablesDoNotFakeLatency) {
  AcceptAll proxy;
  const int dead = closedPort();
  // The reply ignores the path and names a single route "Dead" whose server port has no listener.
  HttpsServer panel([&](const std::string&) {
    return HttpReply{
        200,
        fmt::format(
            R"({{"routes":[{{"id":"d","name":"Dead","config":{{"server":"127.0.0.1:{}"}}}}]}})",
            dead)};
  });
  // The panel is named so that no_proxy can exempt it without exempting the route's address.
  home_.writeConfig(
      fmt::format(R"({{"subscription":"https://localhost:{}/sub/u"}})", panel.port()));
  const std::string viaProxy = fmt::format("http://127.0.0.1:{}", proxy.port());
  // Each case sets both spellings of a variable; the all_proxy case mixes a socks5 and an http
  // URL.
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"http_proxy", {"http_proxy=" + viaProxy, "HTTP_PROXY=" + viaProxy}},
      {"all_proxy",
       {"ALL_PROXY=socks5://127.0.0.1:" + std::to_string(proxy.port()), "all_proxy=" + viaProxy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel itself is reached directly: the proxy is no real one.
    std::vector<std::string> env = c.env;
    env.push_back("no_proxy=localhost");
    const Outcome o = run({"routes", "--ping"}, "", env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("  1. Dead (d) [127.0.0.1]  [timeout]\n"), std::string::npos) << o.out;
    // With the only route timed out nothing is measured, so no route may be marked recommended.
    EXPECT_EQ(o.out.find("recommended"), std::string::npos) << o.out;
  }
}

// The exact pretty-printed file with two-space indentation, host h, port 443, the default
// localAddr and the chrome fingerprint; only transport and h2Path vary.
std::string expectedConfig(std::string_view transport, std::string_view h2Path) {
  return fmt::format(
      "{{\n  \"server\": \"h:443\",\n  \"serverName\": \"h\",\n  \"uuid\": \"{}\",\n"
      "  \"localAddr\": \"127.0.0.1:1080\",\n  \"fingerprint\": \"chrome\",\n  \"transport\": "
      "\"{}\",\n  \"h2Path\": \"{}\"\n}}",
      kUUID, transport, h2Path);
}

// Case by case: "%2F" is percent-decoded so the path becomes "/tunnel/x", empty transport and path
// fall back to h2 and /api/v1/sync, "quic" and a path without a leading slash are refused, "-"
// reads the URI from standard input with spaces and newline trimmed, and empty input becomes an
// empty URI refused as an unknown scheme.
TEST_F(OutsideInputTest, ConnectionURIsAsTheUsageShowsThem) {
  const std::string base = "vestral://h:443/" + std::string(kUUID);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string file;  // expected file; empty: a failure starting with `err`
    std::string err;
  } cases[] = {
      {{"setup", base + "?transport=h2&fp=chrome&path=/api/v1/sync"},
       "",
       expectedConfig("h2", "/api/v1/sync"),
       ""},
      {{"setup", base + "?transport=raw"}, "", expectedConfig("raw", "/api/v1/sync"), ""},
      {{"setup", base + "?path=%2Ftunnel%2Fx"}, "", expectedConfig("h2", "/tunnel/x"), ""},
      {{"setup", base + "?transport=&path="}, "", expectedConfig("h2", "/api/v1/sync"), ""},
      {{"setup", base + "?transport=quic"},
       "",
       "",
       "invalid connection URI: transport \"quic\" is neither h2 nor raw\n"},
      {{"setup", base + "?path=tunnel"},
       "",
       "",
       "invalid connection URI: path \"tunnel\" does not begin with /\n"},
      // From standard input, so that the UUID is in neither the process list nor the history.
      {{"setup", "-"},
       "  " + base + "?transport=raw  \n",
       expectedConfig("raw", "/api/v1/sync"),
       ""},
      {{"setup", "-"}, "", "", "unknown URI scheme: \nexpected vestral:// or sub:// URI\n"},
  };
  for (const auto& c : cases) {
    // Both "-" cases have the same last argument, so the input is added to tell them apart.
    SCOPED_TRACE(c.args.back() + " " + c.input);
    fs::remove_all(path(".vestral"));
    const Outcome o = run(c.args, c.input);
    // An empty expected file marks a failure case: exact standard error, status 1 and no config
    // file written.
    if (c.file.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(fs::exists(home_.configPath()));
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      // The file is compared byte for byte, so key order and indentation are part of what is
      // checked.
      EXPECT_EQ(home_.readConfig(), c.file);
    }
  }
}

}  // namespace
}  // namespace vestral::cli
