/*
 * Points the SOCKS proxy of each network service that has an IPv4 address at the local listener by
 * running networksetup, and puts it back. setMacOSProxy reads each service's current proxy,
 * records it through journalled, then sets the address and turns the proxy on. restoreSocksProxy
 * is the undo the session runs for a ProxyEntry. unsetMacOSProxy undoes the journalled entry for
 * each service and only switches the proxy off where no entry was recorded.
 */
#include "cli/macos/system_proxy.hpp"

#include <optional>

#include "cli/build_settings.hpp"
#include "cli/cli.hpp"
#include "cli/macos/session.hpp"
#include "cli/macos/text.hpp"
#include "cli/macos/tools.hpp"
#include "core/quote.hpp"
#include "net/address.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {
namespace {

// Standard error is always discarded; standard output is captured only when the caller parses it.
platform::RunResult networksetup(std::vector<std::string> args, bool capture) {
  platform::Command c{toolPath("networksetup"), std::move(args),
                      capture ? platform::Output::kCapture : platform::Output::kDiscard,
                      platform::Output::kDiscard};
  return platform::run(c);
}

bool hasIPv4Address(std::string_view details) {
  for (std::string_view line : splitLines(details)) {
    line = trimSpace(line);
    if (!line.starts_with("IP address:")) continue;
    const std::string_view value = trimSpace(line.substr(11));
    if (!value.empty() && value != "none") return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> getActiveNetworkServices() {
  const platform::RunResult listing = networksetup({"-listallnetworkservices"}, true);
  // A failed listing gives no services, which setMacOSProxy turns into an error.
  if (listing.error) return {};
  std::vector<std::string> active;
  for (std::string_view line : splitLines(listing.output)) {
    line = trimSpace(line);
    if (line.empty()) continue;
    // Skips the listing's note line, which contains both words; a line starting with '*' is a
    // disabled service and is skipped too.
    if (line.find("asterisk") != std::string_view::npos &&
        line.find("disabled") != std::string_view::npos) {
      continue;
    }
    if (line.front() == '*') continue;
    const std::string service(line);
    // One more networksetup call per service; a service whose info cannot be read is left out.
    const platform::RunResult info = networksetup({"-getinfo", service}, true);
    if (info.error) continue;
    if (hasIPv4Address(info.output)) active.push_back(service);
  }
  return active;
}

Result<std::vector<std::string>> setMacOSProxy(std::string_view host, std::string_view port) {
  const std::vector<std::string> services = getActiveNetworkServices();
  if (services.empty()) return unexpected(Error("no active network services found"));
  std::vector<std::string> configured;
  for (const std::string& service : services) {
    // What the user had is recorded before it is replaced; a service whose proxy cannot be read
    // is left alone, since it could not be put back.
    auto earlier = readSocksProxy(service);
    if (!earlier) {
      logger.Error("failed to read SOCKS proxy of {}: {}", quote(service), earlier.error());
      continue;
    }
    // If setting the address fails, nothing has changed yet. If enabling fails, the earlier proxy
    // is put back inside the change. Either way journalled strikes the entry out.
    const Status set = journalled(*earlier, [&]() -> Status {
      platform::RunResult r = networksetup(
          {"-setsocksfirewallproxy", service, std::string(host), std::string(port)}, false);
      if (r.error) {
        logger.Error("failed to set SOCKS proxy on {}: {}", quote(service), *r.error);
        return unexpected(*r.error);
      }
      r = networksetup({"-setsocksfirewallproxystate", service, "on"}, false);
      if (r.error) {
        logger.Error("failed to enable SOCKS proxy on {}: {}", quote(service), *r.error);
        (void)restoreSocksProxy(*earlier);  // the address was changed already
        return unexpected(*r.error);
      }
      return {};
    });
    // A failing service is skipped, and the call fails only when no service succeeded.
    if (set) configured.push_back(service);
  }
  if (configured.empty())
    return unexpected(Error("failed to configure proxy on any network service"));
  return configured;
}

Result<ProxyEntry> readSocksProxy(const std::string& service) {
  const platform::RunResult r = networksetup({"-getsocksfirewallproxy", service}, true);
  if (r.error) return unexpected(*r.error);
  auto entry = parseSocksProxy(service, r.output);
  // An answer parseSocksProxy cannot read becomes an error that quotes the tool's output.
  if (!entry) return unexpected(errorf("unexpected answer {}", quote(r.output)));
  return *entry;
}

Status restoreSocksProxy(const ProxyEntry& earlier) {
  // With no earlier server, only the enabled state is set back.
  if (!earlier.server.empty()) {
    const platform::RunResult r = networksetup(
        {"-setsocksfirewallproxy", earlier.service, earlier.server, earlier.port}, false);
    if (r.error) return unexpected(*r.error);
  }
  const platform::RunResult r = networksetup(
      {"-setsocksfirewallproxystate", earlier.service, earlier.enabled ? "on" : "off"}, false);
  if (r.error) return unexpected(*r.error);
  return {};
}

void unsetMacOSProxy(const std::vector<std::string>& services) {
  for (const std::string& service : services) {
    // The pick selects only this service's ProxyEntry. A non-empty result means a record existed
    // and was restored and struck out.
    const bool journalledHere = !undoChanges([&](const JournalEntry& e) {
                                   const auto* p = std::get_if<ProxyEntry>(&e);
                                   return p != nullptr && p->service == service;
                                 }).empty();
    if (journalledHere) continue;
    // Without a record, the proxy is switched off, and a failure is only logged.
    const platform::RunResult r =
        networksetup({"-setsocksfirewallproxystate", service, "off"}, false);
    if (r.error) logger.Error("failed to disable SOCKS proxy on {}: {}", quote(service), *r.error);
  }
}

std::optional<std::vector<std::string>> systemProxySetupStage(std::string_view localAddr) {
  std::string host;
  std::string port;
  // When splitHostPort cannot split the address, host and port stay empty and are passed on like
  // that.
  if (auto hp = net::splitHostPort(localAddr)) {
    host = hp->host;
    port = hp->port;
  }
  auto services = setMacOSProxy(host, port);
  if (!services) {
    std::fflush(stdout);
    fmt::print(stderr, "failed to set system proxy: {}\n", services.error());
    fmt::print(stderr, "continuing without system proxy...\n");
    return std::nullopt;
  }
  return std::move(*services);
}

void printSystemProxyBanner(const std::vector<std::string>& services, std::string_view localAddr) {
  std::string text = "Connected ✓ — System proxy configured:\n";
  for (const std::string& s : services) text += fmt::format("  • {}\n", s);
  text += fmt::format("\n  SOCKS5 proxy: socks5://{}\n\n", localAddr);
  text += "  To bypass VPN for a single curl request:\n";
  text += fmt::format("    ALL_PROXY='' no_proxy='*' curl {}\n", build::kExampleWebURL);
  fmt::print("{}", text);
  std::fflush(stdout);
}

void systemProxyShutdownStep(const std::vector<std::string>& services) {
  // Marked first, so the watcher does not take a later tun2socks end for a crash.
  beginShutdown();
  logger.Info("restoring system SOCKS proxy...");
  unsetMacOSProxy(services);
  logger.Info("system proxy restored on {} interface(s)", services.size());
}

}  // namespace vestral::cli::macos
