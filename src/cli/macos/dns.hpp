// The tunnel's DNS servers, published as an entry of our own in the dynamic configuration store
// with `scutil`; removing the entry is the whole restore.
#pragma once

#include <string>
#include <string_view>

namespace vestral::cli::macos {

inline constexpr std::string_view kDnsStoreKey = "State:/Network/Service/Vestral/DNS";
// What configureTUNDNS returns when the entry was published.
inline constexpr std::string_view kDnsMarker = "scutil";

// The scutil inputs that publish and remove the entry.
std::string dnsSetupScript();
std::string dnsRemoveScript(std::string_view key = kDnsStoreKey);

struct DnsChange {
  bool changed = false;
  std::string origResolv;  // kDnsMarker when changed, empty otherwise
};

// Journalled first. Never fatal: a failure is logged and the system keeps its own DNS. The
// arguments are unused.
DnsChange configureTUNDNS(std::string_view origGW, std::string_view origGWDev);

// Removes the journalled entry when `origResolv` is non-empty; failures are logged only.
void restoreDNS(std::string_view origResolv);
// Runs the removal of `key`; failures are logged only.
void removeDnsEntry(std::string_view key);

}  // namespace vestral::cli::macos
