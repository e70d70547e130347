// TUN mode lifecycle against fake tools, inside a network namespace of the test's own where the
// fake tun2socks creates a real tun device, so device discovery runs on real interface listings.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "cli/macos/fake_tools.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/tun.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const Json kGateway = {{"tool", "route"},
                       {"args", {"-n", "get", "default"}},
                       {"stdout", "gateway: 192.168.1.1\ninterface: en0\n"}};

class TunTest : public testing::FakeToolsTest {
 protected:
  void SetUp() override {
    FakeToolsTest::SetUp();
    // Stops here when the base set-up already failed, so the skip check doesn't run on a broken
    // fixture.
    if (HasFatalFailure()) return;
    // Skips the test, rather than failing it, when tun devices can't be opened or no namespace can
    // be entered.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0 || !enterNetNamespace()) {
      GTEST_SKIP() << "needs /dev/net/tun and permission to create a network namespace";
    }
  }
  void TearDown() override {
    // Closing each descriptor removes its device before the fixture is torn down.
    for (int fd : devices_) ::close(fd);
    FakeToolsTest::TearDown();
  }

  // A tun device that lives until the end of the test.
  void addDevice(const std::string& name) {
    // A device made by TUNSETIFF exists only while this descriptor is open; see `TearDown`.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq req{};
    // `req` is zeroed, so copying at most `IFNAMSIZ - 1` bytes keeps the name terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &req), 0) << name;
    devices_.push_back(fd);
  }

  // Extra rules go first so they take precedence over the tun2socks and gateway rules. The `tool`
  // key is set here so that callers give only the behaviour.
  void tunRules(Json tun2socks, Json extra = Json::array()) {
    Json r = extra;
    tun2socks["tool"] = "tun2socks";
    r.push_back(tun2socks);
    r.push_back(kGateway);
    rules(r);
  }

  // The tools run after the gateway queries, without the queries themselves.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l != "route -n get default" && l != "route -n get -inet6 default") out.push_back(l);
    }
    return out;
  }

  // Returns 0 when tun2socks was never called.
  int fakePid() const {
    for (const auto& c : calls()) {
      if (c.tool == "tun2socks") return c.pid;
    }
    return 0;
  }

  // Our child was reaped: its process id is gone from the system.
  static bool gone(int pid, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // With signal 0, `kill` only checks the pid; ESRCH means no such process, so a child not yet
      // reaped still counts as present.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<int> devices_;
};

// How the child ended, waiting a little for it.
std::string endText(const platform::Child& child) {
  // Waits up to 5 seconds for the child; if it hasn't ended by then, the result reads "still
  // running".
  const auto r = child.waitFor(std::chrono::seconds(5));
  return r ? describe(*r) : "still running";
}

const std::vector<std::string> kAllDeletions = {
    "route delete -net 0.0.0.0/1 10.0.85.2", "route delete -net 128.0.0.0/1 10.0.85.2",
    "route delete -host 127.0.0.1 192.168.1.1", "route delete -net 10.0.0.0/8 192.168.1.1"};

TEST_F(TunTest, FindFreeUTunTakesTheLowestFreeNumber) {
  EXPECT_EQ(findFreeUTun(), "utun0");
  // Non-numeric names and utun300 don't block lower numbers; with utun0, utun1 and utun3 taken,
  // the lowest gap is utun2.
  for (const char* name : {"utun0", "utun1", "utun3", "utun", "utunX", "utun300"}) addDevice(name);
  EXPECT_EQ(findFreeUTun(), "utun2");
}

TEST_F(TunTest, StartsStopsAndPinsTheBypassedAddress) {
  addDevice("utun0");
  // With utun0 already taken, the fake tun2socks must create utun1, which is the device startTUN
  // chose.
  tunRules({{"device", true}});
  auto tp = startTUN("127.0.0.1:1080", "localhost:8443", {"10.0.0.0/8"});
  ASSERT_TRUE(tp) << tp.error().message() << "\n" << logText();
  EXPECT_EQ(tp->tunDev, "utun1");
  EXPECT_EQ(tp->serverAddr, "127.0.0.1");
  EXPECT_EQ(tp->pinnedServerAddress, "127.0.0.1:8443");
  EXPECT_EQ(tp->originalGW, "192.168.1.1");
  EXPECT_EQ(tp->originalGWDev, "en0");
  EXPECT_TRUE(tp->dnsChanged);
  EXPECT_EQ(tp->origResolvConf, "scutil");
  EXPECT_THAT(
      changes(),
      ElementsAre("tun2socks -device tun://utun1 -proxy socks5://127.0.0.1:1080 -loglevel warn",
                  "ifconfig utun1 10.0.85.1 10.0.85.2 up", "route add -host 127.0.0.1 192.168.1.1",
                  "route add -net 10.0.0.0/8 192.168.1.1", "route add -net 0.0.0.0/1 10.0.85.2",
                  "route add -net 128.0.0.0/1 10.0.85.2", "scutil"));
  const std::string started = logText();
  EXPECT_THAT(started,
              HasSubstr("[INF] vestral: original default gateway: 192.168.1.1 (dev en0)\n"));
  // The logged command omits the `-loglevel warn` arguments that the recorded call shows.
  EXPECT_THAT(started, HasSubstr("[INF] vestral: starting tun2socks: " +
                                 (tun2socksDir_ / "tun2socks").string() +
                                 " -device tun://utun1 -proxy socks5://127.0.0.1:1080\n"
                                 "[INF] vestral: waiting for TUN device utun1...\n"));

  std::filesystem::remove(dir_ / "log.jsonl");
  const int pid = tp->cmd->pid();
  stopTUN(&*tp);
  std::vector<std::string> expected = kAllDeletions;
  expected.push_back("scutil");
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(calls().back().stdin, "remove State:/Network/Service/Vestral/DNS\n");
  EXPECT_EQ(endText(*tp->cmd), "signal: terminated");  // SIGTERM was enough: no kill followed
  EXPECT_TRUE(gone(pid));
  // Routes go while the device still exists: before the child is told to stop.
  const std::string stopped = logText();
  const auto deleted = stopped.find("[INF] vestral: exec: route delete -net 0.0.0.0/1 10.0.85.2\n");
  const auto stopping =
      stopped.find("[INF] vestral: stopping tun2socks (PID " + std::to_string(pid) + ")...\n");
  ASSERT_NE(stopping, std::string::npos) << stopped;
  // `npos` is the largest value, so a missing deletion line also fails this check.
  EXPECT_LT(deleted, stopping);
  EXPECT_EQ(stopped.find("did not exit"), std::string::npos);
  EXPECT_TRUE(pendingChanges().empty());
  // A null session is accepted after a real stop.
  stopTUN(nullptr);
}

TEST_F(TunTest, FailuresBeforeTheChildChangeNothing) {
  // No tun2socks on PATH (the other tools are not looked up there).
  setenv("PATH", oldPath_.c_str(), 1);
  auto missing = startTUN("127.0.0.1:1080", "127.0.0.1:443", {});
  ASSERT_FALSE(missing);
  // No other tool is looked up: the missing binary is found before any command runs.
  EXPECT_EQ(missing.error().message(), "tun2socks binary not found");
  setenv("PATH", (tun2socksDir_.string() + ":" + oldPath_).c_str(), 1);

  rules(Json::array({{{"tool", "route"}, {"exit", 1}}, {{"tool", "netstat"}, {"exit", 1}}}));
  // A gateway failure keeps the discovery error behind a "get default gateway:" prefix, and only
  // the two queries ran.
  auto noGateway = startTUN("127.0.0.1:1080", "127.0.0.1", {});
  ASSERT_FALSE(noGateway);
  EXPECT_EQ(noGateway.error().message(),
            "get default gateway: route get default failed (exit status 1) and netstat -rn failed: "
            "exit status 1");
  EXPECT_THAT(lines(), ElementsAre("route -n get default", "netstat -rn"));

  std::filesystem::remove(dir_ / "log.jsonl");

  auto unresolved = startTUN("127.0.0.1:1080", "no-such-host.invalid:443", {});
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error().message(),
              HasSubstr("resolve server address no-such-host.invalid: "));
  // Resolving the server fails before even the gateway query runs.
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(TunTest, ChildEndingBeforeSetupIsReported) {
  struct Case {
    const char* name;
    Json tun2socks;
    std::string error;
  };
  // An exit before the device appears reports "exited early", with "<nil>" for status 0. An exit
  // 150 ms after the device appeared is reported as a crash after TUN creation.
  const Case cases[] = {
      {"exits at once", {{"exit", 2}}, "tun2socks exited early: exit status 2"},
      {"exits cleanly at once", {{"exit", 0}}, "tun2socks exited early: <nil>"},
      {"crashes after the device showed up",
       {{"device", true}, {"exit_after_ms", 150}, {"exit", 3}},
       "tun2socks crashed after TUN creation: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "log.jsonl");
    tunRules(c.tun2socks);
    auto tp = startTUN("127.0.0.1:1080", "127.0.0.1:443", {});
    ASSERT_FALSE(tp);
    EXPECT_EQ(tp.error().message(), c.error);
    ASSERT_EQ(changes().size(), 1u);  // tun2socks only: no address, route or DNS change
    EXPECT_THAT(changes()[0], HasSubstr("tun2socks -device tun://utun0"));
  }
}

TEST_F(TunTest, RollbacksLeaveTheSystemAsItWas) {
  struct Case {
    const char* name;
    Json tun2socks;
    Json extra;
    std::string error;
    std::vector<std::string> tail;  // the changes after the routes that were added
  };
  std::vector<std::string> deletionsAndDns = kAllDeletions;
  deletionsAndDns.push_back("scutil");
  // An ifconfig failure or a failed server route leaves no route to delete. In the third case the
  // fake tun2socks exits when scutil runs, and scutil waits until that process is gone. The death
  // is therefore seen after DNS was set, and every route and the DNS entry are undone.
  const Case cases[] = {
      {"address fails",
       {{"device", true}},
       Json::array({{{"tool", "ifconfig"}, {"exit", 1}}}),
       "configure TUN address: exit status 1",
       {}},
      {"server route fails",
       {{"device", true}},
       Json::array({{{"tool", "route"},
                     {"args", {"add", "-host", "127.0.0.1"}},
                     {"prefix", true},
                     {"exit", 1}}}),
       "setup routes: add server route: exit status 1",
       {}},  // nothing was added, so nothing is deleted
      {"child dies during set-up",
       {{"device", true}, {"exit_on_log", "scutil"}, {"exit", 4}},
       Json::array({{{"tool", "scutil"}, {"wait_pid_gone", "tun2socks.pid"}}}),
       "tun2socks crashed: exit status 4",
       deletionsAndDns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "log.jsonl");
    tunRules(c.tun2socks, c.extra);
    auto tp = startTUN("127.0.0.1:1080", "127.0.0.1:443", {"10.0.0.0/8"});
    ASSERT_FALSE(tp);
    EXPECT_EQ(tp.error().message(), c.error);
    const int pid = fakePid();
    EXPECT_TRUE(gone(pid));  // killed, or already ended
    EXPECT_TRUE(pendingChanges().empty());
    const auto all = changes();
    // Compares only the changes from the first deletion on, ignoring the set-up commands before
    // it.
    const auto first = std::find_if(
        all.begin(), all.end(), [](const std::string& l) { return l.starts_with("route delete"); });
    EXPECT_EQ(std::vector<std::string>(first, all.end()), c.tail);
  }
  // This message comes from the last case, the only one whose log is still there.
  EXPECT_THAT(logText(),
              HasSubstr("[ERR] vestral: tun2socks died during setup, rolling back routes...\n"));
  const auto c = calls();
  EXPECT_EQ(c.back().stdin, "remove State:/Network/Service/Vestral/DNS\n");
}

TEST_F(TunTest, DeviceThatNeverAppearsKillsTheChild) {
  // The empty rule makes tun2socks run without creating a device, so the wait for utun0 times out.
  tunRules(Json::object());  // runs, but creates no device
  auto tp = startTUN("127.0.0.1:1080", "127.0.0.1", {});
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().message(), "TUN device utun0 did not come up");
  EXPECT_TRUE(gone(fakePid()));
  EXPECT_EQ(changes().size(), 1u);
}

TEST_F(TunTest, StopKillsAChildThatIgnoresSigterm) {
  // The child ignores SIGTERM, so stopping must fall back to SIGKILL.
  tunRules({{"device", true}, {"ignore_term", true}});
  auto tp = startTUN("127.0.0.1:1080", "127.0.0.1", {});
  ASSERT_TRUE(tp) << tp.error().message();
  // A server given without a port is pinned as the address alone.
  EXPECT_EQ(tp->pinnedServerAddress, "127.0.0.1");  // bare host: the address alone
  stopTUN(&*tp);
  EXPECT_EQ(endText(*tp->cmd), "signal: killed");
  EXPECT_THAT(logText(), HasSubstr("[INF] vestral: tun2socks did not exit, killing...\n"));
}

// Whatever ends tun2socks while the tunnel runs is noticed at once: the tunnel's routes and DNS
// entry are undone and the run says so.
TEST_F(TunTest, ATun2SocksThatDiesWhileRunningIsNoticed) {
  // Kills tun2socks directly once the watcher is running, then checks three things. The watcher
  // must clear `tunnelAlive()` within a second. The undo must delete the tunnel and server routes
  // and the DNS entry. The run must report the fallback to a SOCKS5-only proxy on stderr.
  tunRules({{"device", true}});
  auto tp = startTUN("127.0.0.1:1080", "127.0.0.1", {});
  ASSERT_TRUE(tp) << tp.error().message();
  ::testing::internal::CaptureStderr();
  watchTun2Socks(*tp->cmd, /*noFallback=*/false);
  std::filesystem::remove(dir_ / "log.jsonl");
  const auto killed = Clock::now();
  ::kill(tp->cmd->pid(), SIGKILL);
  const auto end = killed + std::chrono::seconds(5);
  while (tunnelAlive() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The one-second bound shows that the watcher noticed the exit itself, not the 5-second loop
  // limit.
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(1));
  EXPECT_FALSE(tunnelAlive());
  // The undo runs the tools one after another: give them time on a loaded machine.
  while (!pendingChanges().empty() && Clock::now() < killed + std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tun2socks exited while the tunnel was running (signal: killed)"));
  EXPECT_THAT(err, HasSubstr("running as SOCKS5 proxy ONLY"));
  EXPECT_THAT(lines(), ElementsAre("route delete -net 0.0.0.0/1 10.0.85.2",
                                   "route delete -net 128.0.0.0/1 10.0.85.2",
                                   "route delete -host 127.0.0.1 192.168.1.1", "scutil"));
  // The banner never claims a tunnel that is gone.
  ::testing::internal::CaptureStdout();
  printTunBanner(*tp, {});
  // Once the tunnel is gone, the banner says SOCKS5 proxy only.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nConnected — SOCKS5 proxy only (TUN mode stopped)\n");
}

}  // namespace
}  // namespace vestral::cli::macos
