// The run's changes to the machine, kept in the journal: each is recorded before it is made and
// struck out once undone. Also the ways a run can end: signals during set-up, fatal errors, and a
// tun2socks that dies while the tunnel runs all put the machine back before the process ends.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/macos/journal.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"

namespace vestral::cli::macos {

// Before the first change of a run that changes the system: takes the journal's lock (refusing,
// with status 1, when another run holds it), puts back what a run that ended without restoring
// left behind (saying so), and sets the stop-signal handler (SIGINT, SIGTERM, SIGHUP, SIGQUIT) that
// undoes a half-done set-up. A run that changes nothing only replays a leftover journal it can lock.
void beginSession(bool changesSystem);

// Every step that changes and undoes the system holds this lock, so a signal or a dying tun2socks
// never undoes a change half made.
std::unique_lock<std::recursive_mutex> lockSession();

// Records `entry` (on disk when the session has a journal file), runs `change` and strikes the
// entry out again when the change failed. A change that cannot be recorded is not made.
Status journalled(const JournalEntry& entry, const std::function<Status()>& change);
void forgetChange(const JournalEntry& entry);
std::vector<JournalEntry> pendingChanges();

// Undoes the recorded changes that `pick` selects (all without it), in undo order, striking out
// each; the descriptions of what was put back.
std::vector<std::string> undoChanges(const std::function<bool(const JournalEntry&)>& pick = {});

// The tun2socks child this run started; its undo stops it through this handle.
void adoptTun2Socks(const platform::Child& child);
// Watches the adopted tun2socks: when it ends while
// the tunnel runs, the routes and DNS entry are undone at once; with `noFallback` the process then
// exits with status 1, otherwise it says loudly that only the SOCKS5 proxy is left.
void watchTun2Socks(const platform::Child& child, bool noFallback);
// False once the tunnel's tun2socks died and TUN mode was undone.
bool tunnelAlive();
// Marks a deliberate shutdown, so the end of tun2socks is not taken for a crash.
void beginShutdown();

// `vestral restore`: replays the journal; the process's exit status.
int restoreCommand();

// Forgets the in-memory journal and any file (tests run many sessions in one process).
void resetSessionForTesting();

}  // namespace vestral::cli::macos
