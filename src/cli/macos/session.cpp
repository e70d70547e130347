/*
 * Keeps one process-wide journal of the run's changes to the machine and the means to undo them.
 * Each change goes through journalled, which appends an entry and saves it to the journal file
 * before the change runs, and strikes the entry out again if the change fails. undoChanges
 * reverses the selected entries in undo order, striking out each one. A single recursive mutex,
 * reached through lockSession, is shared by set-up, the signal thread, the tun2socks watcher
 * thread and the exit path, so any of them can roll everything back without catching a change half
 * made.
 */
#include "cli/macos/session.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "cli/cli.hpp"
#include "cli/macos/dns.hpp"
#include "cli/macos/routes.hpp"
#include "cli/macos/system_proxy.hpp"
#include "cli/macos/tun.hpp"
#include "core/quote.hpp"
#include "platform/stop_signals.hpp"
#include "platform/system.hpp"

namespace vestral::cli::macos {
namespace {

struct Session {
  // Recursive because undo paths take it again while already holding it: onSetUpSignal,
  // restoreBeforeExit, the watcher and restoreCommand all call undoChanges under the lock.
  std::recursive_mutex mu;
  Journal journal;
  std::unique_ptr<JournalFile> file;  // none: changes are kept in memory only
  // Set by adoptTun2Socks. stopTun2Socks uses it to stop this run's own child through its handle,
  // and the watcher uses it to tell whether the child that ended is still the current one.
  std::optional<platform::Child> tun2socks;
  // Set by the signal handler, restoreBeforeExit and beginShutdown; while it is set, the watcher
  // treats the end of tun2socks as expected and does nothing.
  std::atomic<bool> stopping = false;
  // A signal arrived during or after set-up: its thread undoes everything and ends the process.
  std::atomic<bool> interrupted = false;
  // Set by the watcher once it has undone TUN mode, read by tunnelAlive, and cleared again by
  // adoptTun2Socks.
  std::atomic<bool> tunnelDead = false;
  // Keeps a second beginSession from installing the handlers twice.
  bool handlersInstalled = false;
};

// Never destroyed: signal and watcher threads may use it while the process exits.
Session& session() {
  // Function-local static, so the allocation happens once even when the first calls come from
  // several threads.
  static Session* s = new Session;
  return *s;
}

// Callers hold the session lock. It does nothing without a journal file, and a failed save is only
// logged, so the file can lag behind the in-memory journal.
void saveLocked(Session& s) {
  if (!s.file) return;
  if (auto st = s.file->save(s.journal); !st) {
    logger.Error("write journal: {}", st.error());
  }
}

// Stops a tun2socks: our own child through its handle, a leftover one (from a run that ended
// without restoring) only when it still serves the recorded device.
void stopTun2Socks(Session& s, const Tun2SocksEntry& e) {
  // A matching PID means this is the adopted child. tryWait returns when the child has already
  // ended, so no signal is sent to a PID that was already reaped.
  if (s.tun2socks && s.tun2socks->pid() == e.pid) {
    const platform::Child& child = *s.tun2socks;
    if (child.tryWait()) return;
    logger.Info("stopping tun2socks (PID {})...", child.pid());
    child.signal(SIGTERM);
    if (child.waitFor(kStopGrace)) return;
    logger.Info("tun2socks did not exit, killing...");
    child.signal(SIGKILL);
    return;
  }
  const auto pid = static_cast<pid_t>(e.pid);
  if (!platform::processHasArgument(pid, "tun://" + e.device)) return;
  logger.Info("stopping tun2socks (PID {})...", pid);
  ::kill(pid, SIGTERM);
  // Escalates to SIGKILL only if the process is still there after kStopGrace.
  if (platform::waitProcessGone(pid, kStopGrace)) return;
  logger.Info("tun2socks did not exit, killing...");
  ::kill(pid, SIGKILL);
}

// Picks the undo by the entry's alternative. A failed proxy restore is only logged, and any
// alternative other than the first three is handed to stopTun2Socks.
void undoEntry(Session& s, const JournalEntry& entry) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ProxyEntry>) {
          if (auto st = restoreSocksProxy(e); !st) {
            logger.Error("failed to restore SOCKS proxy on {}: {}", quote(e.service), st.error());
          }
        } else if constexpr (std::is_same_v<T, RouteEntry>) {
          deleteRoute(e.spec);
        } else if constexpr (std::is_same_v<T, DnsEntry>) {
          removeDnsEntry(e.key);
        } else {
          stopTun2Socks(s, e);
        }
      },
      entry);
}

// Callers hold the lock. Searching from the back removes the most recent equal entry, e.g. [A, B,
// A] minus A leaves [A, B]. When nothing matches, nothing is saved, so forgetting twice is
// harmless.
void forgetLocked(Session& s, const JournalEntry& entry) {
  auto& entries = s.journal.entries;
  for (auto it = entries.end(); it != entries.begin();) {
    // Decrements before dereferencing because end() cannot be read; the loop ends after begin()
    // has been checked.
    --it;
    if (*it == entry) {
      entries.erase(it);
      saveLocked(s);
      return;
    }
  }
}

// Runs on the signal thread. A signal before anything was changed ends the process as the signal
// would have; after a change, set-up is rolled back first.
void onSetUpSignal(int sig) {
  Session& s = session();
  // Both flags are set before waiting for the lock, so a journalled call that gets the lock next
  // parks instead of making another change, and the watcher ignores tun2socks ending.
  s.stopping = true;
  s.interrupted = true;
  auto lock = lockSession();
  // With nothing recorded there is nothing to put back.
  if (s.journal.entries.empty()) platform::endBySignal(sig);
  std::fflush(stdout);
  fmt::print(stderr, "\ninterrupted: putting the network settings back\n");
  for (const std::string& line : undoChanges()) fmt::print(stderr, "  put back: {}\n", line);
  exitProcess(1);
}

void installSignalHandlers(Session& s) {
  if (s.handlersInstalled) return;
  platform::takeStopSignals();
  platform::onStopSignal(onSetUpSignal);
  // An uncaught exception also puts the network back before aborting.
  std::set_terminate([] {
    restoreBeforeExit();
    std::abort();
  });
  s.handlersInstalled = true;
}

void printReplay(const std::vector<std::string>& lines, std::FILE* out) {
  for (const std::string& line : lines) fmt::print(out, "  put back: {}\n", line);
}

// A user run cannot undo what a root run changed; it points there instead.
void hintAtSystemJournal() {
  if (::geteuid() == 0) return;
  JournalFile system(JournalFile::systemDir());
  // When the system directory is this user's own default directory, that journal has already been
  // handled by the caller.
  if (system.dir() == JournalFile::defaultDir()) return;
  auto j = system.load();
  if (j && !j->entries.empty()) {
    fmt::print(stderr,
               "An earlier run as root left {} network change(s) in {}; run: sudo vestral "
               "restore\n",
               j->entries.size(), system.path().string());
  }
}

}  // namespace

std::unique_lock<std::recursive_mutex> lockSession() {
  return std::unique_lock(session().mu);
}

void beginSession(bool changesSystem) {
  Session& s = session();
  auto file = std::make_unique<JournalFile>(JournalFile::defaultDir());
  // A run that changes nothing creates nothing: it only looks for a leftover journal.
  std::error_code ec;
  // Passing ec keeps exists from throwing; an error counts as no file.
  if (!changesSystem && !std::filesystem::exists(file->path(), ec)) {
    hintAtSystemJournal();
    return;
  }
  // The result distinguishes an error from the lock being held by another process (false); a run
  // that changes nothing just returns quietly in both cases.
  auto locked = file->lock();
  if (!locked) {
    if (changesSystem) fail("cannot keep the journal of network changes: {}\n", locked.error());
    return;
  }
  if (!*locked) {
    if (changesSystem) {
      fail("another vestral run is changing the network settings (journal {}); stop it first\n",
           file->path().string());
    }
    return;
  }
  auto leftover = file->load();
  if (!leftover) {
    // An unreadable journal reaches fail in both modes, even for a run that changes nothing.
    fail("{}\nremove it once the network settings are as they should be\n", leftover.error());
  }
  {
    auto lock = lockSession();
    // The file is attached before replaying, so each undone entry is also struck out on disk.
    s.journal = std::move(*leftover);
    s.file = std::move(file);
    if (!s.journal.entries.empty()) {
      std::fflush(stdout);
      fmt::print(stderr,
                 "An earlier vestral run (PID {}) ended without restoring the network settings; "
                 "restoring them now.\n",
                 s.journal.ownerPid);
      printReplay(undoChanges(), stderr);
    }
    // Taken only after the replay, so the message above shows the earlier owner's PID.
    s.journal.ownerPid = ::getpid();
    if (!changesSystem) s.file.reset();  // lets go of the lock for runs that change things
  }
  hintAtSystemJournal();
  if (changesSystem) installSignalHandlers(s);
}

Status journalled(const JournalEntry& entry, const std::function<Status()>& change) {
  Session& s = session();
  auto lock = lockSession();
  // The lock is not fair: without this, set-up could take it back between two changes and go on
  // changing things while the signal's thread waits to undo them.
  if (s.interrupted) {
    lock.unlock();
    // Parks this thread forever with the lock released; the signal thread then undoes everything
    // and ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // The entry is saved before the change runs. If saving fails, it is popped so memory and file
  // agree, and the change is never made.
  s.journal.entries.push_back(entry);
  if (s.file) {
    if (auto st = s.file->save(s.journal); !st) {
      s.journal.entries.pop_back();
      return unexpected(wrapf(st.error(), "record the change first"));
    }
  }
  // The change runs under the lock, so a signal or the watcher can only undo it after it returns
  // and its entry is in place.
  Status result = change();
  if (!result) forgetLocked(s, entry);
  return result;
}

void forgetChange(const JournalEntry& entry) {
  auto lock = lockSession();
  forgetLocked(session(), entry);
}

std::vector<JournalEntry> pendingChanges() {
  auto lock = lockSession();
  return session().journal.entries;
}

std::vector<std::string> undoChanges(const std::function<bool(const JournalEntry&)>& pick) {
  Session& s = session();
  auto lock = lockSession();
  std::vector<std::string> done;
  // With no pick, every entry is taken. Each one is undone, then struck out and saved, so an
  // interruption part-way leaves on disk only what was not yet undone.
  for (const JournalEntry& e : undoOrder(s.journal.entries)) {
    if (pick && !pick(e)) continue;
    undoEntry(s, e);
    forgetLocked(s, e);
    done.push_back(describeUndo(e));
  }
  return done;
}

void adoptTun2Socks(const platform::Child& child) {
  Session& s = session();
  auto lock = lockSession();
  // Replacing the handle and clearing tunnelDead lets a newly started child be watched after an
  // earlier one died.
  s.tun2socks = child;
  s.tunnelDead = false;
}

void watchTun2Socks(const platform::Child& child, bool noFallback) {
  // The lambda holds its own copy of child, so the thread does not depend on the caller's handle.
  std::thread([child, noFallback] {
    const platform::ExitResult result = child.wait();
    Session& s = session();
    auto lock = lockSession();
    // Ignores an end during a deliberate stop, or a child that is no longer the adopted one.
    if (s.stopping || !s.tun2socks || s.tun2socks->pid() != child.pid()) return;
    s.tunnelDead = true;
    std::fflush(stdout);
    fmt::print(stderr, "\ntun2socks exited while the tunnel was running ({}); TUN mode undone:\n",
               describe(result));
    // With no pick, every remaining entry is undone, proxy entries included.
    printReplay(undoChanges(), stderr);
    if (noFallback) {
      fmt::print(stderr, "--no-fallback is set: exiting.\n");
      exitProcess(1);
    }
    fmt::print(stderr,
               "\33[1;33m\u26a0\ufe0f  TUN mode stopped — running as SOCKS5 proxy ONLY. "
               "Non-proxy-aware apps are NOT protected.\33[0m\n");
  }).detach();
}

bool tunnelAlive() {
  return !session().tunnelDead;
}

void beginShutdown() {
  session().stopping = true;
}

}  // namespace vestral::cli::macos

namespace vestral::cli {

void restoreBeforeExit() {
  using namespace macos;
  Session& s = session();
  // Set before locking, so the watcher does not report tun2socks ending here as a crash.
  s.stopping = true;
  auto lock = lockSession();
  if (s.journal.entries.empty()) return;
  std::fflush(stdout);
  fmt::print(stderr, "putting the network settings back before exiting\n");
  printReplay(undoChanges(), stderr);
  std::fflush(stderr);
}

}  // namespace vestral::cli

namespace vestral::cli::macos {

int restoreCommand() {
  if (!commandArgs().empty()) fail("usage: vestral restore\n");
  JournalFile file(JournalFile::defaultDir());
  auto locked = file.lock();
  if (!locked) fail("restore: {}\n", locked.error());
  // A lock held elsewhere means a live run still owns these changes, so nothing is touched.
  if (!*locked) {
    fail("a vestral run is still active and will restore its own changes (journal {})\n",
         file.path().string());
  }
  auto journal = file.load();
  if (!journal) fail("restore: {}\n", journal.error());
  Session& s = session();
  std::vector<std::string> done;
  {
    auto lock = lockSession();
    s.journal = std::move(*journal);
    // A fresh JournalFile on the same directory strikes each undone entry out on disk; it is
    // dropped afterwards.
    s.file = std::make_unique<JournalFile>(file.dir());
    done = undoChanges();
    s.file.reset();
  }
  if (done.empty()) {
    fmt::print("Nothing to restore.\n");
  } else {
    fmt::print("Restored:\n");
    for (const std::string& line : done) fmt::print("  • {}\n", line);
  }
  std::fflush(stdout);
  hintAtSystemJournal();
  return 0;
}

void resetSessionForTesting() {
  Session& s = session();
  auto lock = lockSession();
  // Clears every flag except handlersInstalled, so the handlers are installed at most once per
  // process.
  s.journal = {};
  s.file.reset();
  s.tun2socks.reset();
  s.stopping = false;
  s.interrupted = false;
  s.tunnelDead = false;
}

}  // namespace vestral::cli::macos
