/*
 * Publishes the tunnel's DNS servers as a dynamic-store entry by feeding a script to scutil on its
 * standard input, and removes that entry again. configureTUNDNS records a DnsEntry in the journal
 * before publishing, so the entry can still be found and undone if the process dies right after.
 * restoreDNS does no removal itself; it asks undoChanges to undo only the DNS entries.
 * removeDnsEntry runs the removal script for one key and only logs a failure.
 */
#include "cli/macos/dns.hpp"

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/macos/routes.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/tools.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {
namespace {

// Runs scutil with `input` as its standard input and captures its output so failures can be logged
// with what scutil printed.
platform::RunResult runScutil(const std::string& input) {
  platform::Command scutil{
      toolPath("scutil"), {}, platform::Output::kCapture, platform::Output::kCapture};
  return platform::run(scutil, input);
}

}  // namespace

// d.init starts an empty dictionary, the d.add lines fill it (`*` marks an array value), and set
// stores it under kDnsStoreKey.
std::string dnsSetupScript() {
  return fmt::format(
      "d.init\nd.add ServerAddresses * {} {}\nd.add SupplementalMatchDomains *\nset {}\n",
      kDnsPrimary, kDnsSecondary, kDnsStoreKey);
}

std::string dnsRemoveScript(std::string_view key) {
  return fmt::format("remove {}\n", key);
}

DnsChange configureTUNDNS(std::string_view, std::string_view) {
  std::string output;
  // The output is kept outside the lambda so the failure log below can show it even though the
  // lambda returns only a Status.
  const Status published = journalled(DnsEntry{std::string(kDnsStoreKey)}, [&]() -> Status {
    platform::RunResult r = runScutil(dnsSetupScript());
    output = std::move(r.output);
    if (r.error) return unexpected(*r.error);
    return {};
  });
  if (!published) {
    logger.Error("scutil DNS setup failed: {} ({})", published.error(), output);
    logger.Info("macOS DNS: keeping the system's own DNS servers");
    // An empty DnsChange (changed false, empty origResolv) later makes restoreDNS do nothing.
    return {};
  }
  logger.Info("macOS DNS: set to {}, {} via scutil (through the tunnel)", kDnsPrimary,
              kDnsSecondary);
  return {true, std::string(kDnsMarker)};
}

void restoreDNS(std::string_view origResolv) {
  // Empty means configureTUNDNS never published, so there is nothing to undo.
  if (origResolv.empty()) return;
  (void)undoChanges([](const JournalEntry& e) { return std::holds_alternative<DnsEntry>(e); });
}

void removeDnsEntry(std::string_view key) {
  const platform::RunResult r = runScutil(dnsRemoveScript(key));
  if (r.error) {
    logger.Error("scutil DNS restore failed: {} ({})", *r.error, r.output);
    return;
  }
  logger.Info("macOS DNS restored to original configuration");
}

}  // namespace vestral::cli::macos
