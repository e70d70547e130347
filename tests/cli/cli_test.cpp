// The vestral executable run as a real process: exit status, standard output and standard error.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/run_vestral.hpp"

namespace vestral::cli {
namespace {

using testing::Outcome;
using testing::runVestral;

// Every run in Dispatch must print exactly this text to standard output, including the runs that
// fail.
const std::string kUsage =
    "Vestral - Undetectable VPN Client\n"
    "\n"
    "Usage:\n"
    "  vestral setup [connection-uri]       Configure VPN (interactive or from URI)\n"
    "  vestral connect [-c config.json]     Connect to VPN server\n"
    "    --proxy                            Auto-configure system SOCKS5 proxy (macOS)\n"
    "    --tun                              Full VPN mode via TUN device (requires root)\n"
    "    --no-fallback                      Exit with error if TUN fails (don't fall back to "
    "SOCKS5)\n"
    "    --route <id>                       Use specific route from subscription\n"
    "  vestral routes                       List available routes from subscription\n"
    "    --ping                             Measure TCP latency to each route\n"
    "    --check                            Full VPN connectivity test per route\n"
    "  vestral install-tun                  Download tun2socks for TUN mode\n"
    "  vestral restore                      Put back network settings a killed run left changed\n"
    "  vestral genkey                       Generate a new UUID\n"
    "  vestral version                      Show the version (also --version)\n"
    "  vestral help                         Show this help\n"
    "\n"
    "Connection URI format:\n"
    "  vestral://host:port/uuid?transport=h2&fp=chrome&path=/api/v1/sync\n"
    "\n"
    "Subscription URI format:\n"
    "  sub://domain/uuid\n";

TEST(Cli, UsageDescriptionsStartAtColumn40) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits on '\n'; the final newline means the last line is kept and no empty tail is added.
  for (std::size_t nl; (nl = kUsage.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(kUsage.substr(start, nl - start));
  }
  // 23 lines: rows 3 to 16 are the command and option rows, between "Usage:" and the blank line
  // before the URI formats.
  ASSERT_EQ(lines.size(), 23u);
  for (std::size_t i = 3; i <= 16; ++i) {
    // Indices 37 and 38 must be blank and index 39, the 40th column, must start the description.
    EXPECT_EQ(lines[i].substr(37, 2), "  ") << lines[i];
    EXPECT_NE(lines[i][39], ' ') << lines[i];
  }
}

TEST(Cli, Dispatch) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, ""},
      {{"help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"help", "connect", "--tun"}, 0, ""},  // arguments after help are ignored
      {{"--help", "extra"}, 0, ""},
      {{"HELP"}, 1, "unknown command: HELP\n"},
      {{"Connect", "-c", "x"}, 1, "unknown command: Connect\n"},
      {{"-version"}, 1, "unknown command: -version\n"},
      {{"Version"}, 1, "unknown command: Version\n"},
      {{""}, 1, "unknown command: \n"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    // HOME points at a missing directory so no user configuration can affect the run.
    const Outcome o = runVestral(c.args, {"HOME=/nonexistent"});
    EXPECT_EQ(o.status, c.status) << name;
    // Usage goes to standard output even on error; only the unknown-command line goes to standard
    // error.
    EXPECT_EQ(o.out, kUsage) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

// The executable may have been built at a later revision than this test, so the line is matched
// by its form.
const std::regex kVersionLine("vestral (dev|[0-9a-f]{7}|v[0-9][A-Za-z0-9._+~-]*)\n");

TEST(Cli, VersionWordsPrintOneLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"--version"}, {"version", "--ignored"}}) {
    const Outcome o = runVestral(args, {"HOME=/nonexistent"});
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_TRUE(std::regex_match(o.out, kVersionLine)) << o.out;
    EXPECT_EQ(o.err, "") << args[0];
  }
}

TEST(Cli, GenkeyPrintsAFreshIdentityAndWritesNothing) {
  char tmpl[] = "/tmp/vestral-home-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl with the created directory's name.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path home = tmpl;
  const Outcome a = runVestral({"genkey"}, {"HOME=" + home.string()});
  const Outcome b = runVestral({"genkey", "ignored"}, {"HOME=" + home.string()});
  // Accepts only the version-4 UUID form, with the 4 and the 8, 9, a or b variant digit.
  const std::regex want(
      "Generated UUID: ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n"
      "\n"
      "Add this UUID to your server config under \"users\"\\.\n"
      "Add this UUID to your client config under \"uuid\"\\.\n");
  std::smatch ma;
  std::smatch mb;
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.err, "");
  ASSERT_TRUE(std::regex_match(a.out, ma, want)) << a.out;
  ASSERT_TRUE(std::regex_match(b.out, mb, want)) << b.out;
  // Two runs must give different identities.
  EXPECT_NE(ma[1].str(), mb[1].str());
  // An empty HOME shows genkey wrote no file.
  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

TEST(Cli, DefaultConfigPath) {
  const char* saved = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer getenv returned.
  const std::string savedHome = saved != nullptr ? saved : "";
  struct Case {
    const char* home;  // null: unset
    std::string path;
  };
  const Case cases[] = {
      {nullptr, ".vestral/config.json"},
      {"", ".vestral/config.json"},
      {"/home/u", "/home/u/.vestral/config.json"},
      {"/home/u/", "/home/u/.vestral/config.json"},
      {"/", "/.vestral/config.json"},
  };
  for (const auto& c : cases) {
    if (c.home == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", c.home, 1);
    }
    EXPECT_EQ(defaultConfigPath(), c.path) << (c.home ? c.home : "(unset)");
  }
  // Restores HOME as it was, since this test changes the environment of the test process itself.
  if (saved != nullptr) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(Cli, BuildVersion) {
  // The compiled-in version must have the same form the executable prints.
  EXPECT_TRUE(std::regex_match(fmt::format("vestral {}\n", buildVersion), kVersionLine))
      << buildVersion;
}

}  // namespace
}  // namespace vestral::cli
