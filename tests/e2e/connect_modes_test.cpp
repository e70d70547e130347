// `vestral connect` with its modes as a user runs it: the system proxy and TUN mode against the
// fake macOS tools (VESTRAL_TOOLS_DIR; only tun2socks on PATH), route selection from a real HTTPS
// panel, and the live status line on a terminal. Each test runs in a network namespace of its own
// with vestral-server and a web page on its loopback; curl is the SOCKS5 client.
#include <pty.h>

#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "support/fake_macos_tools.hpp"
#include "support/https_server.hpp"

namespace {

using namespace vestral::e2e;
using Json = nlohmann::json;
using vestral::testing::fakeCallLines;
using vestral::testing::readFakeCalls;
using vestral::testing::TestPki;

// The only user the test server lists in server.json. Clients send it as their uuid. The "unknown
// user" case in ServerCheckSaysWhatFailed uses a different UUID so that the server refuses it.
constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";
// The body of site/index.html. curl() merges curl's stderr into its output, so comparing that
// output with this text checks two things: the request crossed the proxy, and curl reported no
// error.
constexpr const char* kPage = "through the tunnel\n";

// Set-up runs a dozen fake tools one after another; on a loaded machine that takes a while.
constexpr auto kSetUpLimit = 180s;

const Json kGateway = {{"tool", "route"},
                       {"args", {"-n", "get", "default"}},
                       {"stdout", "gateway: 192.168.1.1\ninterface: en0\n"}};
// The IPv6 default-route answer. Only the TUN routing test supplies it, and only that test expects
// the "-inet6 ... -interface utun0" half-routes.
const Json kGateway6 = {{"tool", "route"},
                        {"args", {"-n", "get", "-inet6", "default"}},
                        {"stdout", "gateway: fe80::1%en0\ninterface: en0\n"}};
// Reports the SOCKS proxy as off for any service, as a prefix rule. In proxyRules a Wi-Fi-specific
// rule comes first and wins for Wi-Fi, as kProxiesPutBack shows. So only USB LAN sees this answer,
// and restore then switches USB LAN off instead of restoring a server.
const Json kNoProxy = {
    {"tool", "networksetup"},
    {"args", {"-getsocksfirewallproxy"}},
    {"prefix", true},
    {"stdout", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"}};

// What a terminal shows after `bytes`: carriage return, line feed and "erase to the end of the
// line" move and erase, every other byte is put at the cursor (a byte a column).
std::vector<std::string> screenLines(const std::string& bytes) {
  // Starts with one empty row, so bytes before the first newline still have a row to land in.
  std::vector<std::string> rows(1);
  // Cursor column in the last row. No byte moves the cursor up, so only the last row ever changes.
  // The cursor stays at most row.size(): it grows only by writing at itself, and the erase keeps
  // at least `col` bytes.
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& row = rows.back();
    // compare() on fewer than three remaining bytes returns unequal, so a sequence cut off at the
    // end is treated as plain bytes. Example "ab\r\33[Kc": "ab" is written, \r moves to column 0,
    // the erase truncates the row to "", and "c" gives the row "c".
    if (bytes.compare(i, 3, "\33[K") == 0) {
      row.resize(std::min(row.size(), col));
      // Skips '[' and 'K'; the loop's ++i steps past the last of the three bytes.
      i += 2;
    } else if (bytes[i] == '\r') {
      // Only moves the cursor, so later bytes overwrite: "abc\rX" shows "Xbc".
      col = 0;
    } else if (bytes[i] == '\n') {
      rows.emplace_back();
      col = 0;
    } else {
      // Overwrite under the cursor, or append when the cursor sits at the row's end (col ==
      // row.size()).
      if (col < row.size()) {
        row[col] = bytes[i];
      } else {
        row.push_back(bytes[i]);
      }
      ++col;
    }
  }
  return rows;
}

// Reads everything a terminal's programs write to it until the last of them has closed it.
class TerminalReader {
 public:
  // Starts reading at once. thread_ is declared after mu_ and text_, so both are built before the
  // thread can touch them.
  explicit TerminalReader(int master)
      : thread_([this, master] {
          char buf[4096];
          ssize_t n;
          // Stops when read returns 0 or fails, which is how a pty master reports that every slave
          // descriptor is closed. The caller must close its own slave copy, or the loop waits
          // forever.
          while ((n = ::read(master, buf, sizeof buf)) > 0) {
            // Locks per chunk so the test thread can poll text() while reading goes on.
            const std::lock_guard lock(mu_);
            text_.append(buf, static_cast<std::size_t>(n));
          }
        }) {}
  // Joining blocks until the terminal's writers have closed it; the master descriptor is left to
  // the caller.
  ~TerminalReader() {
    if (thread_.joinable()) thread_.join();
  }
  // The thread captures `this`, so the reader must stay at one address.
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;
  // A snapshot copy that may still grow.
  std::string text() const {
    const std::lock_guard lock(mu_);
    return text_;
  }
  // All the terminal showed: waits until its last writer has closed it.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return text();
  }

 private:
  // mutable so the const text() can lock it.
  mutable std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// Whether process `pid` has ended (gone, or a zombie waiting for its reaper).
bool ended(int pid) {
  // Linux publishes a process's state in /proc/<pid>/stat.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  // No such entry means the process is gone. That includes pid 0, which fakeTun2SocksPid returns
  // when tun2socks was never called.
  if (!std::getline(stat, text)) return true;
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is taken. The
  // state letter sits two bytes after it: "1234 (tun2socks) Z 1 ..." gives 'Z'. A running 'S'
  // gives false.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines each appear in `text`, in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  // Each search starts past the previous match, so the lines must appear in order without
  // overlapping. Any text may lie between them.
  std::size_t at = 0;
  for (const auto& l : lines) {
    const auto found = text.find(l, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << text;
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

class ConnectModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of this writable buffer in place.
    char tmpl[] = "/tmp/vestral-modes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "fake");
    fs::create_directories(dir_ / "site");
    fs::create_directories(dir_ / "bin");
    // dir_/bin comes first on PATH in env(), so a PATH lookup of tun2socks finds the fake before
    // any installed one.
    fs::create_symlink(vestral::testing::fakeToolsDir() / "tun2socks", dir_ / "bin" / "tun2socks");
    // Files are written before entering the namespace; the filesystem is shared either way.
    std::ofstream(dir_ / "site" / "index.html") << kPage;
    // When this skips, web_ and server_ stay null. TearDown still runs and passes over them.
    if (!vestral::testing::enterNetNamespace(netns_)) {
      GTEST_SKIP() << "needs permission to create a network namespace";
    }
    const TestPki& pki = TestPki::get();
    // Ports are picked inside the new namespace, whose loopback holds only this test's listeners.
    serverPort_ = freePort();
    webPort_ = freePort();
    std::ofstream(dir_ / "server.json") << Json{
        {"listen", fmt::format("127.0.0.1:{}", serverPort_)},
        {"cert", pki.certFile},
        {"key", pki.keyFile},
        {"users", {kUser}},
        {"workers", 1},
        {"holdMs", {100, 300}},
        {"allowPrivateDestinations", true}}.dump();
    // Python's http.server serves site/ on loopback as the tunnel's destination.
    web_ = std::make_unique<Child>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "http.server", std::to_string(webPort_), "--bind",
                                 "127.0.0.1", "--directory", (dir_ / "site").string()},
        std::vector<std::string>{}, dir_ / "web.out", dir_ / "web.err");
    server_ = std::make_unique<Child>(
        VESTRAL_SERVER_PATH, std::vector<std::string>{"-c", (dir_ / "server.json").string()},
        std::vector<std::string>{}, dir_ / "server.out", dir_ / "server.err");
    // Both children start at once; the test body only begins once both ports accept connections.
    ASSERT_TRUE(
        eventually([&] { return portOpen(serverPort_) && portOpen(webPort_); }, kSetUpLimit));
    // Nothing listens here until a connect child binds it from the localAddr that clientConfig
    // writes.
    socksPort_ = freePort();
  }

  void TearDown() override {
    // The server is stopped before the web page, and each is reaped before the namespace is left.
    for (auto* c : {server_.get(), web_.get()}) {
      // Null after a skipped or failed SetUp.
      if (c == nullptr) continue;
      c->signal(SIGTERM);
      c->wait();
    }
    vestral::testing::leaveNetNamespace(netns_);
    fs::remove_all(dir_);
  }

  // HOME in the temporary directory keeps ~/.vestral per test. The route test writes its config
  // there.
  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    // SSL_CERT_FILE names the test CA, so the client trusts the test server and the HTTPS panel,
    // but not the stranger PKI made in ServerCheckSaysWhatFailed.
    return {"HOME=" + (dir_ / "home").string(),
            "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : ""),
            "VESTRAL_TOOLS_DIR=" + vestral::testing::fakeToolsDir().string(),
            "VESTRAL_STATE_DIR=" + (dir_ / "state").string(),
            "FAKE_DIR=" + (dir_ / "fake").string(),
            "SSL_CERT_FILE=" + TestPki::get().caFile};
  }

  // A client configuration for the test's server, with `extra` members.
  fs::path clientConfig(Json extra = Json::object()) const {
    // update() replaces members of the same name: {"server": stray} overrides the server address.
    Json cfg = {{"server", fmt::format("127.0.0.1:{}", serverPort_)},
                {"serverName", "localhost"},
                {"uuid", kUser},
                {"localAddr", fmt::format("127.0.0.1:{}", socksPort_)}};
    cfg.update(extra);
    // Every call rewrites the same client.json. ServerCheckSaysWhatFailed relies on this by
    // passing that path directly.
    const fs::path p = dir_ / "client.json";
    std::ofstream(p) << cfg.dump();
    return p;
  }

  std::unique_ptr<Child> connect(const std::vector<std::string>& args) {
    // Arguments follow the subcommand: {"--proxy", "-c", p} runs "vestral connect --proxy -c p".
    std::vector<std::string> all = {"connect"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(VESTRAL_CLI_PATH, all, env(), dir_ / "connect.out",
                                   dir_ / "connect.err");
  }

  // `vestral restore` to its end: exit status and standard output.
  std::pair<int, std::string> restore() {
    // Runs to the end. The returned text is stdout followed by stderr, so an exact "Nothing to
    // restore.\n" also means stderr stayed empty.
    Child r(VESTRAL_CLI_PATH, {"restore"}, env(), dir_ / "restore.out", dir_ / "restore.err");
    const int status = r.wait();
    return {status, r.out() + r.err()};
  }

  // After this, lines() shows only calls made later; the tests use it to see just a restore's or
  // an exit's calls.
  void clearFakeLog() const { fs::remove(dir_ / "fake" / "log.jsonl"); }

  std::string curl() const {
    // --socks5-hostname leaves name resolution to the proxy, and --max-time 30 bounds a stalled
    // tunnel.
    return capture(fmt::format(
        "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/ 2>&1",
        socksPort_, webPort_));
  }

  void rules(const Json& r) const { vestral::testing::writeFakeRules(dir_ / "fake", r); }
  // Each fake call as "tool arg ...". With no tool given, calls of every tool are included, as the
  // mixed expected lists show; "route" narrows to that tool.
  std::vector<std::string> lines(std::string_view tool = "") const {
    return fakeCallLines(dir_ / "fake", tool);
  }
  // The pid recorded for the first tun2socks call, 0 when there is none.
  int fakeTun2SocksPid() const {
    for (const auto& c : readFakeCalls(dir_ / "fake")) {
      if (c.tool == "tun2socks") return c.pid;
    }
    return 0;
  }
  // TUN tests skip without read and write access to the TUN device.
  bool haveTun() const { return ::access("/dev/net/tun", R_OK | W_OK) == 0; }

  fs::path dir_;
  // Stays -1 until enterNetNamespace sets it.
  int netns_ = -1;
  unsigned short serverPort_ = 0;
  unsigned short webPort_ = 0;
  unsigned short socksPort_ = 0;
  std::unique_ptr<Child> web_;
  std::unique_ptr<Child> server_;
};

TEST_F(ConnectModes, SystemProxyIsSetOnActiveServicesAndSwitchedOffAtExit) {
  // The disabled "*Bluetooth PAN" and the header line are not services: the expected calls query
  // only Wi-Fi and USB LAN. Setting the proxy on USB LAN fails with exit 1.
  rules(Json::array(
      {{{"tool", "networksetup"},
        {"args", {"-listallnetworkservices"}},
        {"stdout",
         "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\n"
         "USB LAN\n"}},
       {{"tool", "networksetup"},
        {"args", {"-getinfo", "Wi-Fi"}},
        {"stdout", "IP address: 192.168.1.20\n"}},
       {{"tool", "networksetup"},
        {"args", {"-getinfo", "USB LAN"}},
        {"stdout", "IP address: 10.1.1.2\n"}},
       {{"tool", "networksetup"},
        {"args", {"-setsocksfirewallproxy", "USB LAN"}},
        {"prefix", true},
        {"exit", 1}},
       kNoProxy}));
  auto c = connect({"--proxy", "-c", clientConfig().string()});
  // Waits for the SOCKS port and for the banner to end with a newline, so the whole banner is out.
  ASSERT_TRUE(
      eventually([&] { return portOpen(socksPort_) && c->out().ends_with("\n"); }, kSetUpLimit))
      << c->err();
  EXPECT_EQ(curl(), kPage);
  const std::string port = std::to_string(socksPort_);
  // Each service's current proxy is read before it is set. USB LAN's set fails, so its state is
  // never switched on.
  const std::vector<std::string> setUp = {
      "networksetup -listallnetworkservices",
      "networksetup -getinfo Wi-Fi",
      "networksetup -getinfo USB LAN",
      "networksetup -getsocksfirewallproxy Wi-Fi",
      "networksetup -setsocksfirewallproxy Wi-Fi 127.0.0.1 " + port,
      "networksetup -setsocksfirewallproxystate Wi-Fi on",
      "networksetup -getsocksfirewallproxy USB LAN",
      "networksetup -setsocksfirewallproxy USB LAN 127.0.0.1 " + port};
  EXPECT_EQ(lines(), setUp);

  c->signal(SIGINT);
  EXPECT_EQ(c->wait(), 0);
  std::vector<std::string> all = setUp;
  all.push_back("networksetup -setsocksfirewallproxystate Wi-Fi off");  // the failed one stays
  EXPECT_EQ(lines(), all);
  // A clean exit leaves nothing saved for restore.
  EXPECT_EQ(restore(), std::pair(0, std::string("Nothing to restore.\n")));
  // Only Wi-Fi is listed, because the failed service is left out of the banner.
  EXPECT_EQ(c->out(),
            "Connected ✓ — System proxy configured:\n  • Wi-Fi\n\n"
            "  SOCKS5 proxy: socks5://127.0.0.1:" +
                port +
                "\n\n  To bypass VPN for a single curl request:\n"
                "    ALL_PROXY='' no_proxy='*' curl " VESTRAL_EXAMPLE_WEB_URL "\n\n");
  // The failure is logged before ready, and the restore counts one interface: only the one that
  // took the setting.
  EXPECT_TRUE(inOrder(c->err(), {"[ERR] vestral: failed to set SOCKS proxy on \"USB LAN\": exit "
                                 "status 1\n",
                                 "[INF] vestral: ready — accepting SOCKS5 connections\n",
                                 "[INF] vestral: restoring system SOCKS proxy...\n",
                                 "[INF] vestral: system proxy restored on 1 interface(s)\n",
                                 "[INF] vestral: shutting down\n"}));
}

// The server is configured by a name whose answer changes once the tunnel runs, as a DNS answer
// may: every dial must keep going to the address that got the bypass route.
TEST_F(ConnectModes, TunModeRoutesPinsTheServerAndRestoresInOrder) {
  if (!haveTun()) GTEST_SKIP() << "needs /dev/net/tun";
  // The client is started through unshare with this hosts file, so tunnel.test resolves from a
  // file the test can rewrite mid-run.
  const fs::path hosts = dir_ / "hosts";
  std::ofstream(hosts) << "127.0.0.1 tunnel.test\n";
  rules(Json::array({{{"tool", "tun2socks"}, {"device", true}}, kGateway, kGateway6}));
  const fs::path cfg = clientConfig({{"server", fmt::format("tunnel.test:{}", serverPort_)},
                                     {"transport", "h2"},
                                     {"splitTunnel", {"10.0.0.0/8"}}});
  Child c("/usr/bin/unshare",
          withHostsFile(hosts, VESTRAL_CLI_PATH, {"connect", "--tun", "-c", cfg.string()}), env(),
          dir_ / "connect.out", dir_ / "connect.err");
  ASSERT_TRUE(
      eventually([&] { return c.out().ends_with("Press Ctrl+C to disconnect\n"); }, kSetUpLimit))
      << c.err();
  // The name now points elsewhere (where nothing listens).
  std::ofstream(hosts, std::ios::trunc) << "127.0.0.2 tunnel.test\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(), kPage) << i;

  const std::string socks = fmt::format("127.0.0.1:{}", socksPort_);
  const std::vector<std::string> setUp = {
      "route -n get default",
      "tun2socks -device tun://utun0 -proxy socks5://" + socks + " -loglevel warn",
      "ifconfig utun0 10.0.85.1 10.0.85.2 up",
      "route add -host 127.0.0.1 192.168.1.1",
      "route add -net 10.0.0.0/8 192.168.1.1",
      "route add -net 0.0.0.0/1 10.0.85.2",
      "route add -net 128.0.0.0/1 10.0.85.2",
      "route -n get -inet6 default",
      "route add -inet6 -net ::/1 -interface utun0",
      "route add -inet6 -net 8000::/1 -interface utun0",
      "scutil"};
  // The DNS servers have no bypass route: 1.1.1.1 and 8.8.8.8 are reached through utun0.
  EXPECT_EQ(lines(), setUp);
  const int tun2socks = fakeTun2SocksPid();
  EXPECT_FALSE(ended(tun2socks));
  // tun2socks holds nothing of ours: no listener, no tunnel socket.
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", tun2socks))) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_FALSE(target.starts_with("socket:")) << fd.path() << " -> " << target;
    EXPECT_EQ(target.find("journal"), std::string::npos) << target;
  }

  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  std::vector<std::string> all = setUp;
  // The routes that send traffic into utun0 go first, while the server's bypass route still
  // stands. The bypass and split routes follow, and scutil comes last.
  for (const char* l :
       {"route delete -net 0.0.0.0/1 10.0.85.2", "route delete -net 128.0.0.0/1 10.0.85.2",
        "route delete -inet6 -net ::/1 -interface utun0",
        "route delete -inet6 -net 8000::/1 -interface utun0",
        "route delete -host 127.0.0.1 192.168.1.1", "route delete -net 10.0.0.0/8 192.168.1.1",
        "scutil"})
    all.push_back(l);
  EXPECT_EQ(lines(), all);
  // The last scutil call removes the DNS entry that set-up made.
  EXPECT_EQ(readFakeCalls(dir_ / "fake").back().stdin,
            "remove State:/Network/Service/Vestral/DNS\n");
  EXPECT_TRUE(eventually([&] { return ended(tun2socks); }));
  EXPECT_EQ(c.out(),
            "\nConnected ✓ — VPN mode (TUN)\n  Device:  utun0\n  Address: 10.0.85.1/24\n"
            "  Routes:  All traffic through VPN\n  DNS:     1.1.1.1, 8.8.8.8 (through VPN)\n"
            "  IPv6:    through VPN\n  Split:   1 CIDRs bypass VPN (10.0.0.0/8)\n\nPress Ctrl+C to "
            "disconnect\n\n");
  const std::string log = c.err();
  // Routes are deleted before tun2socks is stopped.
  EXPECT_TRUE(inOrder(
      log,
      {"[INF] vestral: ready — accepting SOCKS5 connections\n",
       "[INF] vestral: restoring network routes...\n", "[INF] vestral: restoring routes...\n",
       "[INF] vestral: exec: route delete -net 0.0.0.0/1 10.0.85.2\n",
       fmt::format("[INF] vestral: stopping tun2socks (PID {})...\n", tun2socks),
       "[INF] vestral: TUN device stopped, routes restored\n", "[INF] vestral: shutting down\n"}));
  // tun2socks must stop without the client reporting it "did not exit".
  EXPECT_EQ(log.find("did not exit"), std::string::npos) << log;
}

TEST_F(ConnectModes, TunFailureRollsBackAndExitsOrFallsBack) {
  if (!haveTun()) GTEST_SKIP() << "needs /dev/net/tun";
  {
    SCOPED_TRACE("--no-fallback after a failed server route");
    // The server host route is the first route added after ifconfig, and here it fails.
    rules(Json::array({{{"tool", "tun2socks"}, {"device", true}},
                       {{"tool", "route"},
                        {"args", {"add", "-host", "127.0.0.1"}},
                        {"prefix", true},
                        {"exit", 1}},
                       kGateway}));
    auto c = connect({"--tun", "--no-fallback", "-c", clientConfig().string()});
    // With --no-fallback a failed TUN set-up ends the run with status 1 and no banner.
    EXPECT_EQ(c->wait(), 1);
    const std::string err = c->err();
    EXPECT_TRUE(inOrder(
        err, {"[ERR] vestral: route setup failed, rolling back...\n",
              "failed to start TUN mode: setup routes: ", "--no-fallback is set: exiting.\n"}));
    EXPECT_TRUE(err.ends_with("--no-fallback is set: exiting.\n")) << err;
    EXPECT_EQ(c->out(), "");
    const std::vector<std::string> want = {
        "route -n get default",
        fmt::format("tun2socks -device tun://utun0 -proxy socks5://127.0.0.1:{} -loglevel warn",
                    socksPort_),
        "ifconfig utun0 10.0.85.1 10.0.85.2 up",
        "route add -host 127.0.0.1 192.168.1.1"};  // failed: not ours, so never deleted
    EXPECT_EQ(lines(), want);
    const int pid = fakeTun2SocksPid();
    EXPECT_TRUE(eventually([&] { return ended(pid); }));
  }
  // Same as clearFakeLog(), so the second case's lines("route") sees only its own calls.
  fs::remove(dir_ / "fake" / "log.jsonl");
  {
    SCOPED_TRACE("fallback to plain SOCKS5 when tun2socks ends at once");
    // tun2socks exits with status 3 at once, before any route is added.
    rules(Json::array({{{"tool", "tun2socks"}, {"exit", 3}}, kGateway}));
    auto c = connect({"--tun", "-c", clientConfig().string()});
    ASSERT_TRUE(eventually([&] { return portOpen(socksPort_) && !c->out().empty(); }, kSetUpLimit))
        << c->err();
    EXPECT_EQ(curl(), kPage);
    c->signal(SIGINT);
    EXPECT_EQ(c->wait(), 0);
    EXPECT_EQ(c->out(), fmt::format("Connected ✓ — SOCKS5 proxy on 127.0.0.1:{}\n\n", socksPort_));
    EXPECT_TRUE(
        inOrder(c->err(), {"failed to start TUN mode: tun2socks exited early: exit status 3\n",
                           "\33[1;33m\u26a0\ufe0f  TUN mode failed — running as SOCKS5 proxy ONLY. "
                           "Non-proxy-aware apps are NOT protected.\33[0m\n",
                           "[INF] vestral: shutting down\n"}));
    // Nothing was changed, so nothing is restored.
    EXPECT_EQ(countOf(c->err(), "restoring"), 0u);
    EXPECT_TRUE(lines("route").size() == 1u);  // only the gateway query
  }
}

Json proxyRules() {
  return Json::array(
      {{{"tool", "networksetup"},
        {"args", {"-listallnetworkservices"}},
        {"stdout", "Wi-Fi\nUSB LAN\n"}},
       {{"tool", "networksetup"},
        {"args", {"-getinfo"}},
        {"prefix", true},
        {"stdout", "IP address: 192.168.1.20\n"}},
       {{"tool", "networksetup"},
        {"args", {"-getsocksfirewallproxy", "Wi-Fi"}},
        {"stdout", "Enabled: Yes\nServer: 10.0.0.5\nPort: 1081\nAuthenticated Proxy Enabled: 0\n"}},
       kNoProxy});
}

// Putting back: Wi-Fi's earlier server and state, and USB LAN switched off as it was.
const std::vector<std::string> kProxiesPutBack = {
    "networksetup -setsocksfirewallproxy Wi-Fi 10.0.0.5 1081",
    "networksetup -setsocksfirewallproxystate Wi-Fi on",
    "networksetup -setsocksfirewallproxystate USB LAN off"};

TEST_F(ConnectModes, KillDuringProxyThenRestorePutsBackEachServiceOnce) {
  rules(proxyRules());
  auto c = connect({"--proxy", "-c", clientConfig().string()});
  // The banner names USB LAN once the proxy is set on both services.
  ASSERT_TRUE(
      eventually([&] { return c->out().find("USB LAN") != std::string::npos; }, kSetUpLimit))
      << c->err();
  // SIGKILL leaves no chance to clean up, so the settings stay changed for restore to find.
  c->signal(SIGKILL);
  c->wait();
  clearFakeLog();
  EXPECT_EQ(restore(), std::pair(0, std::string("Restored:\n  • SOCKS proxy of \"Wi-Fi\": "
                                                "10.0.0.5:1081, on\n  • SOCKS proxy of \"USB "
                                                "LAN\": off\n")));
  EXPECT_EQ(lines(), kProxiesPutBack);
  clearFakeLog();
  // The first restore used up the saved state: the second finds nothing and runs no tool.
  EXPECT_EQ(restore(), std::pair(0, std::string("Nothing to restore.\n")));
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConnectModes, HangUpAndQuitRestoreAtExit) {
  for (const int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // Clears the previous signal's calls before this round.
    clearFakeLog();
    rules(proxyRules());
    auto c = connect({"--proxy", "-c", clientConfig().string()});
    ASSERT_TRUE(
        eventually([&] { return c->out().find("USB LAN") != std::string::npos; }, kSetUpLimit))
        << c->err();
    // Clears set-up's calls so only those made at exit are compared.
    clearFakeLog();
    c->signal(sig);
    EXPECT_EQ(c->wait(), 0);
    EXPECT_EQ(lines(), kProxiesPutBack);
    EXPECT_EQ(restore(), std::pair(0, std::string("Nothing to restore.\n")));
  }
}

TEST_F(ConnectModes, KillDuringTunThenTheNextConnectPutsBackFirst) {
  if (!haveTun()) GTEST_SKIP() << "needs /dev/net/tun";
  // Only kGateway answers here, and the put-back list below holds no IPv6 routes.
  rules(Json::array({{{"tool", "tun2socks"}, {"device", true}}, kGateway}));
  auto c = connect({"--tun", "-c", clientConfig().string()});
  ASSERT_TRUE(
      eventually([&] { return c->out().ends_with("Press Ctrl+C to disconnect\n"); }, kSetUpLimit))
      << c->err();
  const int tun2socks = fakeTun2SocksPid();
  const int pid = c->pid();
  c->signal(SIGKILL);
  c->wait();
  // Its guard ends tun2socks with the client.
  EXPECT_TRUE(eventually([&] { return ended(tun2socks); }, 10s));
  clearFakeLog();

  // A plain connect without --tun puts the killed run's changes back before it serves.
  auto next = connect({"-c", clientConfig().string()});
  ASSERT_TRUE(eventually([&] { return portOpen(socksPort_) && !next->out().empty(); }, kSetUpLimit))
      << next->err();
  // The same undo order as a clean TUN exit: the all-traffic halves, then the server route, then
  // DNS.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"route delete -net 0.0.0.0/1 10.0.85.2",
                                      "route delete -net 128.0.0.0/1 10.0.85.2",
                                      "route delete -host 127.0.0.1 192.168.1.1", "scutil"}));
  EXPECT_EQ(readFakeCalls(dir_ / "fake").back().stdin,
            "remove State:/Network/Service/Vestral/DNS\n");
  // The message names the killed client's pid, and the last line names the tun2socks it stopped.
  EXPECT_TRUE(inOrder(
      next->err(),
      {fmt::format("An earlier vestral run (PID {}) ended without restoring the network settings; "
                   "restoring them now.\n",
                   pid),
       "  put back: route -net 0.0.0.0/1 10.0.85.2 removed\n",
       "  put back: DNS entry State:/Network/Service/Vestral/DNS removed\n",
       fmt::format("  put back: tun2socks (PID {}, utun0) stopped\n", tun2socks)}));
  next->signal(SIGINT);
  EXPECT_EQ(next->wait(), 0);
  EXPECT_EQ(restore(), std::pair(0, std::string("Nothing to restore.\n")));
}

TEST_F(ConnectModes, ASignalDuringSetUpRollsBack) {
  if (!haveTun()) GTEST_SKIP() << "needs /dev/net/tun";
  rules(Json::array({{{"tool", "tun2socks"}, {"device", true}},
                     {{"tool", "route"},
                      {"args", {"add", "-net", "0.0.0.0/1"}},
                      {"prefix", true},
                      {"sleep_ms", 1500}},
                     kGateway}));
  auto c = connect({"--tun", "-c", clientConfig().string()});
  const std::string slow = "route add -net 0.0.0.0/1 10.0.85.2";
  // Polls the fake log until the slow call shows up, so SIGTERM lands during it.
  ASSERT_TRUE(eventually(
      [&] {
        const auto l = lines();
        return std::find(l.begin(), l.end(), slow) != l.end();
      },
      kSetUpLimit))
      << c->err();
  // SIGTERM during set-up ends with status 1 after rolling back.
  c->signal(SIGTERM);
  EXPECT_EQ(c->wait(), 1);
  const auto all = lines();
  const auto from = std::find(all.begin(), all.end(), slow);
  ASSERT_NE(from, all.end());
  // The change under way finishes, then everything is undone; set-up goes no further.
  EXPECT_EQ(std::vector<std::string>(from + 1, all.end()),
            (std::vector<std::string>{"route delete -net 0.0.0.0/1 10.0.85.2",
                                      "route delete -host 127.0.0.1 192.168.1.1"}));
  EXPECT_TRUE(eventually([&] { return ended(fakeTun2SocksPid()); }, 30s));
  EXPECT_NE(c->err().find("interrupted: putting the network settings back\n"), std::string::npos)
      << c->err();
  // No banner, because set-up never finished.
  EXPECT_EQ(c->out(), "");
  EXPECT_EQ(restore(), std::pair(0, std::string("Nothing to restore.\n")));
}

TEST_F(ConnectModes, ACrashedTun2SocksIsNoticedAndUndone) {
  if (!haveTun()) GTEST_SKIP() << "needs /dev/net/tun";
  rules(Json::array({{{"tool", "tun2socks"}, {"device", true}}, kGateway}));
  auto c = connect({"--tun", "--no-fallback", "-c", clientConfig().string()});
  ASSERT_TRUE(
      eventually([&] { return c->out().ends_with("Press Ctrl+C to disconnect\n"); }, kSetUpLimit))
      << c->err();
  const int tun2socks = fakeTun2SocksPid();
  ASSERT_GT(tun2socks, 0);
  clearFakeLog();
  ::kill(tun2socks, SIGKILL);
  // Noticed at once (the undo that follows runs the tools one by one).
  EXPECT_TRUE(
      eventually([&] { return c->err().find("tun2socks exited while") != std::string::npos; }, 1s));
  // Exits with status 1 because --no-fallback rules out a plain SOCKS5 run.
  EXPECT_EQ(c->wait(), 1);
  EXPECT_TRUE(inOrder(c->err(), {"tun2socks exited while the tunnel was running (signal: killed); "
                                 "TUN mode undone:\n",
                                 "--no-fallback is set: exiting.\n"}));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"route delete -net 0.0.0.0/1 10.0.85.2",
                                      "route delete -net 128.0.0.0/1 10.0.85.2",
                                      "route delete -host 127.0.0.1 192.168.1.1", "scutil"}));
}

TEST_F(ConnectModes, RouteSelectionPicksByArgumentAndRemembersTheRoute) {
  // "de" points at port 1 of loopback, where nothing listens, so only "nl" reaches the test
  // server.
  const Json routes = {
      {"routes",
       {{{"id", "de"},
         {"name", "Germany"},
         {"config", {{"server", "127.0.0.1:1"}, {"serverName", "localhost"}, {"uuid", kUser}}}},
        {{"id", "nl"},
         {"name", "Amsterdam"},
         {"config",
          {{"server", fmt::format("127.0.0.1:{}", serverPort_)},
           {"serverName", "localhost"},
           {"uuid", kUser}}}}}}};
  // The panel answers only /sub/me; any other path gets 404.
  vestral::testing::HttpsServer panel([&](const std::string& path) {
    return path == "/sub/me" ? vestral::testing::HttpReply{200, routes.dump()}
                             : vestral::testing::HttpReply{404, ""};
  });
  // config.json under the HOME that env() sets, so it is the client's default configuration.
  const fs::path configFile = dir_ / "home" / ".vestral" / "config.json";
  fs::create_directories(configFile.parent_path());
  std::ofstream(configFile) << Json{{"subscription", panel.url("/sub/me")},
                                    {"streams", 1},
                                    {"localAddr", fmt::format("127.0.0.1:{}", socksPort_)}}
                                   .dump();
  const std::string connected =
      fmt::format("Connected ✓ — SOCKS5 proxy on 127.0.0.1:{}\n\n", socksPort_);

  // The order matters: the run with --route nl saves lastRoute, which the second run picks up.
  for (const bool byArgument : {true, false}) {
    SCOPED_TRACE(byArgument ? "--route nl" : "remembered lastRoute");
    auto c = connect(byArgument ? std::vector<std::string>{"--route", "nl"}
                                : std::vector<std::string>{});
    ASSERT_TRUE(
        eventually([&] { return portOpen(socksPort_) && c->out().ends_with("\n"); }, kSetUpLimit))
        << c->err();
    EXPECT_EQ(curl(), kPage);  // only the chosen route's server can carry it
    c->signal(SIGINT);
    EXPECT_EQ(c->wait(), 0);
    EXPECT_EQ(c->out(), std::string("Fetching routes from subscription...\n") +
                            (byArgument ? "" : "Auto-selecting last route: Amsterdam\n") +
                            "Using route: Amsterdam (nl)\n" + connected);
    // stderr names the server of the chosen route.
    EXPECT_NE(c->err().find(fmt::format("server: 127.0.0.1:{} (SNI: localhost)", serverPort_)),
              std::string::npos);
    EXPECT_EQ(Json::parse(readFile(configFile)).value("lastRoute", ""), "nl");
  }

  // "NL" does not match the id "nl" or the name "Amsterdam". The run exits with status 1 and lists
  // the routes.
  auto c = connect({"--route", "NL"});
  EXPECT_EQ(c->wait(), 1);
  EXPECT_EQ(c->err(),
            "\nAvailable routes:\n  - Germany (de)\n  - Amsterdam (nl)\nroute \"NL\" not found\n");
}

TEST_F(ConnectModes, StatusLineOnlyOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ::ttyname(slave);
  // stdout is the terminal and stderr a file, and the status line is expected in that file.
  Child c(VESTRAL_CLI_PATH, {"connect", "-c", clientConfig().string()}, env(), tty,
          dir_ / "connect.err");
  ::close(slave);
  ASSERT_TRUE(eventually([&] { return portOpen(socksPort_); }, kSetUpLimit)) << c.err();
  EXPECT_EQ(curl(), kPage);
  // Two ticks at least; the counts are those since the statistics started.
  ASSERT_TRUE(eventually([&] { return countOf(c.err(), "\r\33[K") >= 2; }, kSetUpLimit)) << c.err();
  c.signal(SIGINT);
  EXPECT_EQ(c.wait(), 0);
  ::close(master);
  const std::string err = c.err();
  // kPage is a few bytes, so both totals round to 0.0 MB. conns is 0 or 1, and the uptime is under
  // a minute.
  const std::regex line(
      "\r\33\\[K  ↓ [0-9]+\\.[0-9]{2} MB/s  ↑ [0-9]+\\.[0-9]{2} MB/s  ↓total 0\\.0 MB  ↑total "
      "0\\.0 MB  conns [01]  up 0:00:[0-9]{2}");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  // Shutdown stops the line before its own messages.
  const auto last = err.rfind("\r\33[K");
  EXPECT_LT(last, err.find("shutting down")) << err;
}

TEST_F(ConnectModes, LogLinesAndStatusLineShareATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ::ttyname(slave);
  std::string shown;
  {
    // Both stdout and stderr go to the terminal, so log lines and the status line interleave on
    // it.
    Child c(VESTRAL_CLI_PATH, {"connect", "-c", clientConfig().string()}, env(), tty, tty);
    ::close(slave);
    TerminalReader reader(master);
    ASSERT_TRUE(eventually([&] { return portOpen(socksPort_); }, kSetUpLimit)) << reader.text();
    // Log lines written while the status line is shown: the server check's and each connection's.
    ASSERT_TRUE(eventually([&] { return reader.text().find("conns ") != std::string::npos; },
                           kSetUpLimit))
        << reader.text();
    EXPECT_EQ(curl(), kPage);
    EXPECT_EQ(curl(), kPage);
    // One "vpnlib: proxy:" line per curl, plus the server check's line.
    ASSERT_TRUE(eventually([&] {
      const std::string t = reader.text();
      return countOf(t, "vpnlib: proxy:") >= 2 && t.find("server check:") != std::string::npos;
    })) << reader.text();
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(), 0);
    // The child's last lines may still be on their way through the terminal.
    shown = reader.finish();
  }
  ::close(master);

  const std::vector<std::string> screen = screenLines(shown);
  // A whole log line: time, level, source and message.
  const std::regex logLine("[0-9]{2}:[0-9]{2}:[0-9]{2} \\[(INF|WRN|ERR)\\] (vestral|vpnlib): .*");
  const std::regex status("  ↓ [0-9.]+ MB/s  ↑ [0-9.]+ MB/s  ↓total [0-9.]+ MB  ↑total [0-9.]+ MB"
                          "  conns [0-9]+  up 0:00:[0-9]{2}");
  std::vector<std::string> kinds;
  for (const std::string& row : screen) {
    SCOPED_TRACE(row);
    // Empty rows and the connect banner are neither log nor status rows.
    if (row.empty() || row.starts_with("Connected ✓")) continue;
    if (std::regex_match(row, status)) {
      kinds.push_back("status");
    } else {
      // A log line written over the status line without erasing it would leave status text in the
      // row and fail to match.
      EXPECT_TRUE(std::regex_match(row, logLine)) << "glued or broken line\n" << shown;
      kinds.push_back(row.find("vpnlib: proxy:") != std::string::npos ? "proxy" : "log");
    }
  }
  // The connections' lines came while the line was shown, and it was drawn again below each.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "proxy"), 2) << shown;
  // Each proxy line is followed directly by an erase and a new status line: the status line is
  // drawn again below it.
  const std::regex redrawn("vpnlib: proxy: [^\n]*\n\r\33\\[K  ↓");
  EXPECT_EQ(std::distance(std::sregex_iterator(shown.begin(), shown.end(), redrawn),
                          std::sregex_iterator()),
            2)
      << shown;
  // Shutdown leaves the last one standing above its own line.
  const auto end = std::find_if(screen.begin(), screen.end(), [](const std::string& row) {
    return row.find("vestral: shutting down") != std::string::npos;
  });
  ASSERT_NE(end, screen.end()) << shown;
  // Guards the end - 1 below.
  ASSERT_NE(end, screen.begin()) << shown;
  // The row above the shutdown message is a status row, left standing rather than erased.
  EXPECT_TRUE(std::regex_match(*(end - 1), status)) << shown;
}

TEST_F(ConnectModes, ServerCheckSaysWhatFailed) {
  // A second server whose certificate chains to a CA this machine does not trust.
  const TestPki stranger = TestPki::make();
  const unsigned short strangerPort = freePort();
  std::ofstream(dir_ / "stranger.json") << Json{
      {"listen", fmt::format("127.0.0.1:{}", strangerPort)},
      {"cert", stranger.certFile},
      {"key", stranger.keyFile},
      {"users", {kUser}},
      {"workers", 1}}.dump();
  Child strangerServer(VESTRAL_SERVER_PATH, {"-c", (dir_ / "stranger.json").string()}, {},
                       dir_ / "stranger.out", dir_ / "stranger.err");
  ASSERT_TRUE(eventually([&] { return portOpen(strangerPort); }, kSetUpLimit));
  const std::string good = fmt::format("127.0.0.1:{}", serverPort_);
  // A free port where nothing listens.
  const std::string stray = fmt::format("127.0.0.1:{}", freePort());
  const std::string strange = fmt::format("127.0.0.1:{}", strangerPort);

  struct Case {
    const char* name;
    Json config;
    // Where the check's line starts, up to the error's text.
    std::string line;  // the start of the check's log line, up to the error's text
    std::string hint;  // in the same line, after the error
  };
  const std::vector<Case> cases = {
      {"raw carrier", Json::object(),
       "[INF] vestral: server check: " + good + " reachable and authenticated in ", " ms\n"},
      {"HTTP/2 carrier", {{"transport", "h2"}},
       "[INF] vestral: server check: " + good + " reachable and authenticated in ", " ms\n"},
      {"unknown user", {{"uuid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}},
       "[WRN] vestral: server check: " + good + " refused the tunnel handshake (",
       "check the UUID (the server must list it) and that both clocks are right\n"},
      {"unknown user, HTTP/2", {{"uuid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}, {"transport", "h2"}},
       "[WRN] vestral: server check: " + good + " refused the tunnel handshake (",
       "the HTTP/2 path and that both clocks are right\n"},
      {"nothing listening", {{"server", stray}},
       "[WRN] vestral: server check: " + stray + " unreachable (",
       "connection refused); check the server address and port"},
      {"untrusted certificate", {{"server", strange}},
       "[WRN] vestral: server check: TLS with " + strange + " failed (",
       "check that the server's certificate is valid for \"localhost\""},
  };
  // Each run is waited for before the next one binds the same SOCKS port.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Rewrites client.json with the case's members over the defaults.
    clientConfig(k.config);
    auto c = connect({"-c", (dir_ / "client.json").string()});
    ASSERT_TRUE(eventually([&] { return c->err().find("server check: ") != std::string::npos; },
                           kSetUpLimit))
        << c->err();
    // The hint ends the line, so waiting for it means the whole line has been written.
    ASSERT_TRUE(eventually([&] { return c->err().find(k.hint) != std::string::npos; })) << c->err();
    const std::string err = c->err();
    const auto at = err.find(k.line);
    ASSERT_NE(at, std::string::npos) << err;
    // The hint must sit in the same line as the case's start, not in some other line.
    const auto end = err.find('\n', at);
    EXPECT_NE(err.substr(at, end + 1 - at).find(k.hint), std::string::npos) << err;
    // One check per run.
    EXPECT_EQ(countOf(err, "server check: "), 1U) << err;
    // The proxy serves either way: the page comes through when the server can carry it.
    EXPECT_TRUE(portOpen(socksPort_));
    // Only the cases logged at INF have a server that can carry the page.
    if (k.line.find("[INF]") != std::string::npos) {
      EXPECT_EQ(curl(), kPage);
    }
    c->signal(SIGINT);
    EXPECT_EQ(c->wait(), 0);
  }
  // The stranger server must exit with status 0 on SIGTERM.
  strangerServer.signal(SIGTERM);
  EXPECT_EQ(strangerServer.wait(), 0);
}

}  // namespace
