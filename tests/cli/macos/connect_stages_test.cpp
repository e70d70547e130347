// The pieces of the connect command's TUN and system-proxy stages that do not need the engine.
#include <gmock/gmock.h>

#include "cli/macos/fake_tools.hpp"
#include "cli/macos/system_proxy.hpp"
#include "cli/macos/tun.hpp"
#include "platform/system.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Fixture on top of FakeToolsTest, so each test gets the fake tools, a per-test directory and the
// program log redirected to a file. It also switches death tests to the "threadsafe" style.
class ConnectStagesTest : public testing::FakeToolsTest {
 protected:
  void SetUp() override {
    FakeToolsTest::SetUp();
    // In the "threadsafe" style, gtest starts each EXPECT_EXIT child by re-executing the test
    // binary rather than forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The checks run in a fixed order: --tun with --proxy first, then root, then the tun2socks binary.
// Each later EXPECT_EXIT reaches its check only because the earlier checks have been made to pass.
TEST_F(ConnectStagesTest, PreChecksRefuseInOrder) {
  tunPreChecks(false, true);  // --proxy alone passes
  // A non-root real UID makes the root check fail. With both flags set, the exclusivity error
  // still wins, because it is checked before root.
  platform::setRealUserIdForTesting(501);
  EXPECT_EXIT(tunPreChecks(true, true), ExitedWithCode(1),
              "^--tun and --proxy are mutually exclusive\n$");
  EXPECT_EXIT(tunPreChecks(true, false), ExitedWithCode(1),
              "^TUN mode requires root privileges.\nRun with: sudo vestral connect --tun\n$");
  // UID 0 passes the root check, and restoring the PATH saved before the fixture removed
  // tun2socksDir_ from it, so the third check fails on the missing binary.
  platform::setRealUserIdForTesting(0);
  setenv("PATH", oldPath_.c_str(), 1);
  EXPECT_EXIT(tunPreChecks(true, false), ExitedWithCode(1),
              "^TUN mode requires tun2socks binary.\nInstall it with: vestral install-tun\n  — or "
              "download from "
              "https://.*\n$");
  // nullopt drops the override, so later code sees the process's real UID again.
  platform::setRealUserIdForTesting(std::nullopt);
}

// With tun2socks missing, setup always fails. A true second argument exits with status 1, while
// false prints a fallback warning to stderr and returns false.
TEST_F(ConnectStagesTest, FailedTunSetUpFallsBackOrExits) {
  setenv("PATH", oldPath_.c_str(), 1);  // no tun2socks
  config::ClientConfig cfg;
  cfg.LocalAddr = "127.0.0.1:1080";
  cfg.Server = "127.0.0.1:443";
  EXPECT_EXIT(
      tunSetupStage(cfg, true), ExitedWithCode(1),
      "^failed to start TUN mode: tun2socks binary not found\n--no-fallback is set: exiting.\n$");
  // The expected warning is wrapped in the ANSI bold-yellow and reset escapes, so the comparison
  // includes them byte for byte.
  CaptureStderr();
  EXPECT_FALSE(tunSetupStage(cfg, false));
  EXPECT_EQ(GetCapturedStderr(),
            "failed to start TUN mode: tun2socks binary not found\n"
            "\33[1;33m\u26a0\ufe0f  TUN mode failed — running as SOCKS5 proxy ONLY. "
            "Non-proxy-aware apps are NOT "
            "protected.\33[0m\n");
}

TEST_F(ConnectStagesTest, Banners) {
  tunProcess tp;
  tp.tunDev = "utun4";
  tp.ipv6 = Ipv6Routing::kTunnel;
  const std::string head =
      "\nConnected ✓ — VPN mode (TUN)\n  Device:  utun4\n  Address: 10.0.85.1/24\n"
      "  Routes:  All traffic through VPN\n  DNS:     1.1.1.1, 8.8.8.8 (through VPN)\n"
      "  IPv6:    through VPN\n";
  const std::string tail = "\nPress Ctrl+C to disconnect\n";
  struct Case {
    std::vector<std::string> split;
    std::string line;
  };
  // No split CIDRs means no Split line at all. For more than three, the count stays exact but only
  // the first three are listed, followed by "...".
  const Case cases[] = {
      {{}, ""},
      {{"10.0.0.0/8", "192.168.0.0/16", "1.2.3.4"},
       "  Split:   3 CIDRs bypass VPN (10.0.0.0/8, 192.168.0.0/16, 1.2.3.4)\n"},
      {{"10.0.0.0/8", "192.168.0.0/16", "1.2.3.4", "5.6.7.8"},
       "  Split:   4 CIDRs bypass VPN (10.0.0.0/8, 192.168.0.0/16, 1.2.3.4, ...)\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    printTunBanner(tp, c.split);
    EXPECT_EQ(GetCapturedStdout(), head + c.line + tail);
  }
  // Each IPv6 state other than kTunnel gets its own IPv6 line. Only that line is checked, so the
  // rest of the banner may differ.
  for (const auto& [ipv6, text] :
       {std::pair{Ipv6Routing::kNone, "none on this machine"},
        {Ipv6Routing::kBlocked, "blocked while connected"},
        {Ipv6Routing::kLeaking, "NOT protected (could not be routed or blocked)"}}) {
    tp.ipv6 = ipv6;
    CaptureStdout();
    printTunBanner(tp, {});
    EXPECT_THAT(GetCapturedStdout(),
                ::testing::HasSubstr(std::string("  IPv6:    ") + text + "\n"));
  }
  CaptureStdout();
  printSystemProxyBanner({"Wi-Fi", "USB LAN"}, "127.0.0.1:1080");
  const std::string proxy = GetCapturedStdout();
  // The comparison stops just after the last "curl ", so whatever the banner prints after that
  // point is not pinned down.
  EXPECT_EQ(
      proxy.substr(0, proxy.rfind("curl ") + 5),
      "Connected ✓ — System proxy configured:\n  • Wi-Fi\n  • USB LAN\n\n"
      "  SOCKS5 proxy: socks5://127.0.0.1:1080\n\n  To bypass VPN for a single curl request:\n"
      "    ALL_PROXY='' no_proxy='*' curl ");
}

TEST_F(ConnectStagesTest, ProxySetUpFailureWarnsAndShutdownCounts) {
  // Making every networksetup call exit with 1 leaves no active service to configure. The stage
  // warns, returns false and lets the connect go on without a system proxy.
  rules(nlohmann::json::array({{{"tool", "networksetup"}, {"exit", 1}}}));
  CaptureStderr();
  EXPECT_FALSE(systemProxySetupStage("127.0.0.1:1080"));
  EXPECT_EQ(GetCapturedStderr(),
            "failed to set system proxy: no active network services found\ncontinuing without "
            "system proxy...\n");
  // Shutdown logs one line before the restore and one after it, with the number of services it was
  // given (two here).
  systemProxyShutdownStep({"Wi-Fi", "LAN"});
  EXPECT_EQ(logLines().front(), "[INF] vestral: restoring system SOCKS proxy...");
  EXPECT_EQ(logLines().back(), "[INF] vestral: system proxy restored on 2 interface(s)");
}

}  // namespace
}  // namespace vestral::cli::macos
