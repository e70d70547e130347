// The macOS system SOCKS proxy of every active network service, pointed at our listener with
// `networksetup` and put back as it was at exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/macos/journal.hpp"
#include "core/error.hpp"

namespace vestral::cli::macos {

// Enabled services with a non-empty IPv4 address, in listing order; empty when the tool fails.
std::vector<std::string> getActiveNetworkServices();

// The services on which both the address and the enabled state were set (never empty on success).
// Each service's earlier proxy is journalled before it is changed.
Result<std::vector<std::string>> setMacOSProxy(std::string_view host, std::string_view port);

// A service's SOCKS proxy as it is now, and putting an earlier one back.
Result<ProxyEntry> readSocksProxy(const std::string& service);
Status restoreSocksProxy(const ProxyEntry& earlier);

// Puts back each service's journalled proxy (switches it off when none was journalled);
// failures are logged and the loop goes on.
void unsetMacOSProxy(const std::vector<std::string>& services);

// The connect command's system-proxy stages.
// Set-up: the configured services, or nothing after printing the warning lines (plain SOCKS5 then).
std::optional<std::vector<std::string>> systemProxySetupStage(std::string_view localAddr);
void printSystemProxyBanner(const std::vector<std::string>& services, std::string_view localAddr);
void systemProxyShutdownStep(const std::vector<std::string>& services);

}  // namespace vestral::cli::macos
