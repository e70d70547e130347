/*
 * Runs one subcommand chosen by the first command-line word and returns its exit status. The words
 * after it are kept in gCommandArgs, which handlers read through commandArgs. Handlers that return
 * nothing are wrapped to report 0, while connect returns its own status. Help words print usage
 * with status 0, and a missing or unknown word prints usage with status 1.
 */
#include <array>
#include <vector>

#include "cli/cli.hpp"

namespace vestral::cli {
namespace {

std::vector<std::string> gCommandArgs;

struct Command {
  std::string_view word;
  int (*run)();
};

// Adapts a handler with no result to the int slot of Command, always reporting 0.
template <void (*Run)()>
int statusZero() {
  Run();
  return 0;
}

constexpr std::array<Command, 8> kCommands = {{
    {"setup", statusZero<cmdSetup>},
    {"connect", cmdConnect},
    {"routes", statusZero<cmdRoutes>},
    {"genkey", statusZero<cmdGenkey>},
    {"install-tun", statusZero<cmdInstallTUN>},
    {"restore", statusZero<cmdRestore>},
    {"version", statusZero<cmdVersion>},
    {"--version", statusZero<cmdVersion>},
}};

}  // namespace

log::Logger logger("vestral", log::LevelInfo);

std::span<const std::string> commandArgs() {
  return gCommandArgs;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    printUsage();
    return 1;
  }
  const std::string_view word = argv[1];
  if (word == "help" || word == "-h" || word == "--help") {
    printUsage();
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.word != word) continue;
    gCommandArgs.assign(argv + 2, argv + argc);
    return c.run();
  }
  // Flushes pending standard output so the error text comes after anything already printed.
  std::fflush(stdout);
  fmt::print(stderr, "unknown command: {}\n", word);
  printUsage();
  return 1;
}

}  // namespace vestral::cli
