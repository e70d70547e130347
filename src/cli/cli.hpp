// The command-line front end: command table, usage, shared values and helpers of the commands.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"

namespace vestral::cli {

// The front end's logger, prefix "vestral".
extern log::Logger logger;

// The release tag the build was made from, else seven hex digits of the source revision, else
// "dev" when the build knew neither.
extern const std::string_view buildVersion;

// Dispatches on the first argument; the result is the process's exit status.
int run(int argc, char** argv);

// The arguments after the command word.
std::span<const std::string> commandArgs();

void printUsage();

// $HOME/.vestral/config.json; .vestral/config.json (relative) when HOME is unset or empty.
std::string defaultConfigPath();

// Puts back whatever network change the run still has journalled; every exit goes through it.
void restoreBeforeExit();

// Ends the process after flushing the standard streams, without running static destructors:
// background threads (the update check, child-process watchers) may still be using what those
// would tear down.
[[noreturn]] inline void exitProcess(int status) {
  restoreBeforeExit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Prints a failure to standard error and ends the program with status 1.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  std::fflush(stdout);
  fmt::print(stderr, format, std::forward<Args>(args)...);
  exitProcess(1);
}

// Commands: each reads commandArgs() and ends the process with status 1 on failure. connect
// returns its status instead, so that the engine and its threads end before the program does.
void cmdSetup();
int cmdConnect();
void cmdRoutes();
void cmdGenkey();
void cmdInstallTUN();
void cmdRestore();
// "vestral <buildVersion>".
void cmdVersion();

}  // namespace vestral::cli
