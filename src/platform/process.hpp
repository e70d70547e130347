// Child processes with separate arguments (never a shell), redirected standard streams, waiting and
// signals. A child inherits no descriptor of ours beyond its three standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vestral::platform {

enum class Output {
  kInherit,  // the parent's own stream
  kDiscard,  // /dev/null
  kCapture,  // collected by run(); stdout and stderr both captured go into one buffer, interleaved
};

struct Command {
  std::string program;            // looked up on PATH unless it contains a '/'
  std::vector<std::string> args;  // the arguments after the program name
  Output stdoutMode = Output::kInherit;
  Output stderrMode = Output::kInherit;
  // Keeps a terminal's Ctrl+C from reaching the child, so the parent decides when it stops.
  bool newProcessGroup = false;
  // Ends the child when we end, however that happens (kill -9 included): a small guard process
  // watches us and stops the child (SIGTERM, SIGKILL after five seconds) once we are gone.
  bool endWithParent = false;
};

// How a child ended: no error for exit status 0, otherwise "exit status N" or "signal: killed".
using ExitResult = std::optional<Error>;

struct RunResult {
  ExitResult error;    // also set when the program could not be started
  std::string output;  // the captured streams
};

// Runs the command to its end, writing `input` to its standard input (/dev/null when absent).
RunResult run(const Command& command, const std::optional<std::string>& input = std::nullopt);

// A child that runs beside the caller. Standard input is /dev/null; kCapture counts as kDiscard.
// A watcher thread reaps the child as soon as it ends, so waiting can be done from any thread, with
// or without a limit, and signals are never sent to a process id that has been reaped (and might
// have been reused).
class Child {
 public:
  static Result<Child> start(const Command& command);

  pid_t pid() const;
  // The path the program was started from.
  const std::string& path() const;

  ExitResult wait() const;
  // The exit result if the child ended within `limit`.
  std::optional<ExitResult> waitFor(std::chrono::milliseconds limit) const;
  // The exit result if the child has already ended; never blocks.
  std::optional<ExitResult> tryWait() const;
  // Sends `sig` unless the child has already been reaped (then nothing is sent).
  void signal(int sig) const;

 private:
  struct State;
  explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether process `pid` exists and one of its arguments is exactly `argument` (how a process that
// is not our child, such as one left by an earlier run, is recognised before it is signalled).
bool processHasArgument(pid_t pid, std::string_view argument);
// True once `pid` is gone (or a zombie) within `limit`.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit);

// "exit status 3", "signal: killed" for a status as waitpid reports it; none for exit status 0.
ExitResult describeWaitStatus(int status);

}  // namespace vestral::platform
