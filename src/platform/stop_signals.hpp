// The signals that ask a run to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken with sigwait on a
// thread of their own instead of in an asynchronous handler: what a stop does (undoing network
// changes, stopping the engine) then runs as ordinary code, at once, whatever the other threads
// are doing.
#pragma once

#include <functional>

namespace vestral::platform {

// Called on the signal thread with the signal's number; it may block and may end the process.
using StopHandler = std::function<void(int sig)>;

// Blocks the stop signals in the calling thread and starts the thread that waits for them (once
// per process). Call it before the process starts any other thread: threads inherit the mask, so
// that only the signal thread ever takes a stop signal. Until a handler is set, a stop signal
// ends the process as it would have by default.
void takeStopSignals();

// Replaces the handler; an empty one restores the default ending. A handler never runs after
// this has returned, so it may refer to what the caller destroys next.
void onStopSignal(StopHandler handler);

// Ends the process as `sig` would by default; also from a handler, on whose thread the signal is
// blocked.
[[noreturn]] void endBySignal(int sig);

}  // namespace vestral::platform
