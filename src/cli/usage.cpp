/*
 * Prints the fixed command summary to standard output in one write and then flushes it.
 */
#include <cstdio>

#include "cli/cli.hpp"

namespace vestral::cli {

void printUsage() {
  // Adjacent literals are joined into one string at compile time. The --no-fallback line is split
  // over two literals but prints as a single line.
  static constexpr std::string_view kUsage =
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
  // Written by size rather than as a C string. The flush pushes the text out at once when stdout
  // is buffered, as it is for a pipe.
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vestral::cli
