#include "cli/macos/dns.hpp"

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/macos/routes.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {
namespace {

platform::RunResult runScutil(const std::string& input) {
  platform::Command scutil{"scutil", {}, platform::Output::kCapture, platform::Output::kCapture};
  return platform::run(scutil, input);
}

}  // namespace

std::string dnsSetupScript() {
  return fmt::format(
      "d.init\nd.add ServerAddresses * {} {}\nd.add SupplementalMatchDomains *\nset {}\n",
      kDnsPrimary, kDnsSecondary, kDnsStoreKey);
}

std::string dnsRemoveScript() {
  return fmt::format("remove {}\n", kDnsStoreKey);
}

DnsChange configureTUNDNS(std::string_view, std::string_view) {
  const platform::RunResult r = runScutil(dnsSetupScript());
  if (r.error) {
    logger.Error("scutil DNS setup failed: {} ({})", *r.error, r.output);
    logger.Info("macOS DNS: falling back to host route bypass only");
    return {};
  }
  logger.Info("macOS DNS: set to {}, {} via scutil (bypassed around TUN)", kDnsPrimary,
              kDnsSecondary);
  return {true, std::string(kDnsMarker)};
}

void restoreDNS(std::string_view origResolv) {
  if (origResolv.empty()) return;
  const platform::RunResult r = runScutil(dnsRemoveScript());
  if (r.error) {
    logger.Error("scutil DNS restore failed: {} ({})", *r.error, r.output);
    return;
  }
  logger.Info("macOS DNS restored to original configuration");
}

}  // namespace vestral::cli::macos
