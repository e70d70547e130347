// The system SOCKS proxy on active network services, against a fake networksetup.
#include <gmock/gmock.h>

#include "cli/macos/fake_tools.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/system_proxy.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// Checks, against a scripted fake networksetup, how the code picks active network services and
// sets a system SOCKS proxy on them. It lists the services, then asks each one for its info. A
// service counts as active only when an IPv4 address is shown. setMacOSProxy reads each service's
// current SOCKS settings before changing them, undoes a half-done change at once, and returns the
// services it fully configured. unsetMacOSProxy later puts back what was read. The listing
// includes a header, a `*` disabled entry, a `\r` ending, a blank line, padding spaces, and a name
// that merely contains the word asterisk.
constexpr const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "*Bluetooth PAN\n"
    "Wi-Fi\r\n"
    "\n"
    "  USB 10/100/1000 LAN  \n"
    "Thunderbolt Bridge\n"
    "iPhone asterisk tether\n"
    "IPv6 Only\n"
    "No Details\n";

// Builds the rule that answers `-getinfo` for one service with the given text.
Json info(const std::string& service, const std::string& details) {
  return {{"tool", "networksetup"}, {"args", {"-getinfo", service}}, {"stdout", details}};
}

class SystemProxyTest : public testing::FakeToolsTest {
 protected:
  // Wi-Fi, the LAN and the tether service are active; the others are not.
  Json serviceRules() {
    // Tested outcome: Wi-Fi, the LAN (whose spaced address still counts) and the tether are
    // active. "none", an empty value and IPv6-only lines don't count, and a failing `-getinfo`
    // leaves the service out. The specific LAN proxy rule sits before the catch-all prefix rule,
    // so the LAN reads its own settings.
    return Json::array({
        {{"tool", "networksetup"}, {"args", {"-listallnetworkservices"}}, {"stdout", kListing}},
        info("Wi-Fi", "DHCP Configuration\nIP address: 192.168.1.20\nSubnet mask: 255.255.255.0\n"),
        info("USB 10/100/1000 LAN", "Manual Configuration\nIP address:  10.0.0.5 \n"),
        info("Thunderbolt Bridge", "IP address: none\nIPv6 IP address: fe80::1\n"),
        info("iPhone asterisk tether", "IP address: 172.20.10.2\n"),
        info("IPv6 Only", "IP address:\nIPv6 IP address: 2001:db8::5\nIPv6 address: 2001:db8::6\n"),
        {{"tool", "networksetup"}, {"args", {"-getinfo", "No Details"}}, {"exit", 1}},
        // The LAN had a SOCKS proxy of its own (switched off); the others had none.
        {{"tool", "networksetup"},
         {"args", {"-getsocksfirewallproxy", "USB 10/100/1000 LAN"}},
         {"stdout", "Enabled: No\nServer: 10.9.9.9\nPort: 1081\nAuthenticated Proxy Enabled: 0\n"}},
        {{"tool", "networksetup"},
         {"args", {"-getsocksfirewallproxy"}},
         {"prefix", true},
         {"stdout", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"}},
    });
  }
};

TEST_F(SystemProxyTest, ActiveServicesFollowTheListingFilters) {
  rules(serviceRules());
  EXPECT_THAT(getActiveNetworkServices(),
              ElementsAre("Wi-Fi", "USB 10/100/1000 LAN", "iPhone asterisk tether"));
  // The header and the disabled service are never asked for details.
  EXPECT_THAT(lines(),
              ElementsAre("networksetup -listallnetworkservices", "networksetup -getinfo Wi-Fi",
                          "networksetup -getinfo USB 10/100/1000 LAN",
                          "networksetup -getinfo Thunderbolt Bridge",
                          "networksetup -getinfo iPhone asterisk tether",
                          "networksetup -getinfo IPv6 Only", "networksetup -getinfo No Details"));
  // The service name with blanks travels as one argument.
  EXPECT_EQ(calls().at(2).args.size(), 2u);

  // A failing listing yields an empty list, not an error.
  rules(Json::array({{{"tool", "networksetup"}, {"exit", 1}}}));
  EXPECT_THAT(getActiveNetworkServices(), IsEmpty());
}

TEST_F(SystemProxyTest, FailingServicesAreLoggedAndLeftOut) {
  Json r = Json::array({
      {{"tool", "networksetup"},
       {"args", {"-setsocksfirewallproxy", "Wi-Fi"}},
       {"prefix", true},
       {"exit", 4}},
      {{"tool", "networksetup"},
       {"args", {"-setsocksfirewallproxystate", "iPhone asterisk tether", "on"}},
       {"exit", 5}},
  });
  // The failure rules go first so that they take precedence over the service defaults for the same
  // commands.
  for (auto& rule : serviceRules()) r.push_back(rule);
  rules(r);
  auto configured = setMacOSProxy("127.0.0.1", "1080");
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_THAT(*configured, ElementsAre("USB 10/100/1000 LAN"));
  unsetMacOSProxy(*configured);

  std::vector<std::string> settings;
  for (const auto& l : lines()) {
    // Keeps only the proxy reads and writes, dropping the listing and info queries.
    if (l.find("-getinfo") == std::string::npos && l.find("-list") == std::string::npos)
      settings.push_back(l);
  }
  // Each service's proxy is read before it is changed; a half-done change and the shutdown put
  // back exactly what was there.
  EXPECT_THAT(
      settings,
      ElementsAre("networksetup -getsocksfirewallproxy Wi-Fi",
                  "networksetup -setsocksfirewallproxy Wi-Fi 127.0.0.1 1080",
                  "networksetup -getsocksfirewallproxy USB 10/100/1000 LAN",
                  "networksetup -setsocksfirewallproxy USB 10/100/1000 LAN 127.0.0.1 1080",
                  "networksetup -setsocksfirewallproxystate USB 10/100/1000 LAN on",
                  "networksetup -getsocksfirewallproxy iPhone asterisk tether",
                  "networksetup -setsocksfirewallproxy iPhone asterisk tether 127.0.0.1 1080",
                  "networksetup -setsocksfirewallproxystate iPhone asterisk tether on",
                  "networksetup -setsocksfirewallproxystate iPhone asterisk tether off",
                  "networksetup -setsocksfirewallproxy USB 10/100/1000 LAN 10.9.9.9 1081",
                  "networksetup -setsocksfirewallproxystate USB 10/100/1000 LAN off"));
  EXPECT_TRUE(pendingChanges().empty());
  EXPECT_THAT(logLines(),
              ElementsAre("[ERR] vestral: failed to set SOCKS proxy on \"Wi-Fi\": exit status 4",
                          "[ERR] vestral: failed to enable SOCKS proxy on \"iPhone asterisk "
                          "tether\": exit status 5"));
}

// Wi-Fi's read exits 2, and every other read prints an error line. The test shows that either kind
// of unreadable output makes the code run no set command at all and return an error.
TEST_F(SystemProxyTest, AServiceWhoseProxyCannotBeReadIsLeftAlone) {
  Json r = Json::array(
      {{{"tool", "networksetup"}, {"args", {"-getsocksfirewallproxy", "Wi-Fi"}}, {"exit", 2}},
       {{"tool", "networksetup"},
        {"args", {"-getsocksfirewallproxy"}},
        {"prefix", true},
        {"stdout", "** Error: unknown service\n"}}});
  for (auto& rule : serviceRules()) r.push_back(rule);
  rules(r);
  auto configured = setMacOSProxy("127.0.0.1", "1080");
  ASSERT_FALSE(configured);
  for (const auto& l : lines()) EXPECT_EQ(l.find("-setsocks"), std::string::npos) << l;
  EXPECT_THAT(logLines().front(),
              "[ERR] vestral: failed to read SOCKS proxy of \"Wi-Fi\": exit status 2");
  EXPECT_TRUE(pendingChanges().empty());
}

// An all-disabled listing fails before any setting command. A set that fails on every active
// service is also an error, distinct from finding no service.
TEST_F(SystemProxyTest, NoServiceOrNoSuccessIsAnError) {
  rules(Json::array(
      {{{"tool", "networksetup"}, {"args", {"-listallnetworkservices"}}, {"stdout", "*Wi-Fi\n"}}}));
  auto none = setMacOSProxy("127.0.0.1", "1080");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no active network services found");
  EXPECT_EQ(lines().size(), 1u);  // no setting command was run

  Json r = Json::array({{{"tool", "networksetup"},
                         {"args", {"-setsocksfirewallproxy"}},
                         {"prefix", true},
                         {"exit", 1}}});
  for (auto& rule : serviceRules()) r.push_back(rule);
  rules(r);
  auto failed = setMacOSProxy("127.0.0.1", "1080");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to configure proxy on any network service");

  // A failing disable is logged and the next service is still switched off.
  std::filesystem::remove(dir_ / "log.jsonl");
  rules(Json::array({{{"tool", "networksetup"},
                      {"args", {"-setsocksfirewallproxystate", "A", "off"}},
                      {"exit", 1}}}));
  // The quoted name checks that a name with blanks and quotes reaches networksetup as one
  // argument.
  unsetMacOSProxy({"A", "B \"quoted\""});
  EXPECT_THAT(lines(), ElementsAre("networksetup -setsocksfirewallproxystate A off",
                                   "networksetup -setsocksfirewallproxystate B \"quoted\" off"));
  EXPECT_EQ(logLines().back(),
            "[ERR] vestral: failed to disable SOCKS proxy on \"A\": exit status 1");
}

}  // namespace
}  // namespace vestral::cli::macos
