/*
 * Starts external programs and watches them. run resolves the program, wires its standard streams
 * to pipes or /dev/null, and spawns it with posix_spawn. It then feeds the input and collects the
 * output in one poll loop until both ends close, and reaps the child. Child::start spawns a
 * program without captured streams and hands reaping to a detached watcher thread that shares a
 * State with every Child copy. wait, waitFor, tryWait and signal all go through that State's
 * mutex, and with endWithParent a forked guard process ends the child once this process is gone.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/event.h>
#include <sys/sysctl.h>
#else
#include <sys/syscall.h>
#endif

#include <pthread.h>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/sys_error.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace vestral::platform {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the current descriptor before taking the new one; reset() with no argument just closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are marked close-on-exec so they leak into no program started meanwhile; the dup2
// actions in spawn give the child its own copies without that flag.
Status makePipe(Pipe& p) {
  int fds[2];
  if (::pipe(fds) != 0) return unexpected(errorf("pipe: {}", errnoText(errno)));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {};
}

// Redirections for the three standard streams of a child, each a descriptor of the parent
// (-1 keeps the parent's own).
struct Redirect {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Owns a posix_spawn file-actions object for the span of one spawn call.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// argvStore holds the strings that argv points into, so it must outlive posix_spawn; argv[0] is
// the program as the caller wrote it, while path is what gets executed.
Result<pid_t> spawn(const std::string& path, const Command& command, const Redirect& r) {
  std::vector<std::string> argvStore;
  argvStore.reserve(command.args.size() + 1);
  argvStore.push_back(command.program);
  argvStore.insert(argvStore.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnFileActions actions;
  const int targets[3] = {0, 1, 2};
  const int sources[3] = {r.in, r.out, r.err};
  // Stream k of the child becomes a copy of source k when that source is set; otherwise the child
  // inherits the parent's stream.
  for (int k = 0; k < 3; ++k) {
    if (sources[k] >= 0) posix_spawn_file_actions_adddup2(actions.get(), sources[k], targets[k]);
  }
  // Nothing of ours beyond the standard streams reaches the child (the SOCKS listener, tunnel
  // sockets, the journal's lock), whichever library opened it and how.
#ifndef __APPLE__
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  // The child starts with default signal handling and nothing blocked, whatever the parent set up
  // for itself (an ignored SIGPIPE, handlers for SIGINT and SIGTERM).
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  // SETSIGMASK with an empty set unblocks every signal, and SETSIGDEF resets the listed ones to
  // their default action. On macOS, CLOEXEC_DEFAULT closes every descriptor not named in the
  // actions, as closefrom does elsewhere.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (command.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A group id of 0 puts the child in a new group named after its own pid, so signals sent to
    // our group from the terminal no longer reach it.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return unexpected(errorf("fork/exec {}: {}", path, errnoText(rc)));
  return pid;
}

Result<int> openDevNull(int mode) {
  const int fd = ::open("/dev/null", mode | O_CLOEXEC);
  if (fd < 0) return unexpected(pathError("open", "/dev/null", errno));
  return fd;
}

// A child that exits without reading its input must not kill us with SIGPIPE: the signal is
// blocked in this thread while we write, and one it raised is taken back before unblocking.
class SigpipeGuard {
 public:
  // Notes whether SIGPIPE was already pending, so that the destructor never takes away one raised
  // before the guard existed.
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // Only a SIGPIPE that became pending while the guard was up is consumed.
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&pipeSet_, &sig);  // pending, so this returns at once
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Retries when interrupted; any other failure, such as the child being reaped already, gives -1,
// which describeWaitStatus turns into an error.
int waitReap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits until `parent` or `child` ends; true when it was the parent.
// Runs in a forked copy of a process that may have other threads, so only system calls are used.
#ifdef __APPLE__
bool waitParentOrChild(pid_t parent, pid_t child) {
  // The parent is registered first: failing means it has ended, so the child must be stopped.
  // Failing to watch the child returns false, and the guard exits without touching it.
  const int kq = ::kqueue();
  if (kq < 0) return false;
  struct kevent changes[2];
  EV_SET(&changes[0], parent, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  EV_SET(&changes[1], child, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &changes[0], 1, nullptr, 0, nullptr) != 0) return true;  // already gone
  if (::kevent(kq, &changes[1], 1, nullptr, 0, nullptr) != 0) return false;
  // A parent that ended before registration is caught here, since the guard then has a different
  // parent.
  if (::getppid() != parent) return true;
  for (;;) {
    struct kevent ev;
    const int n = ::kevent(kq, nullptr, 0, &ev, 1, nullptr);
    if (n == 1) return static_cast<pid_t>(ev.ident) == parent;
    if (n < 0 && errno != EINTR) return false;
  }
}

// True when the process ended within limitMs, or when it cannot be watched at all.
bool waitGone(pid_t pid, int limitMs) {
  const int kq = ::kqueue();
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kq < 0 || ::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) return true;
  // Splits milliseconds into seconds and nanoseconds: 5000 gives {5, 0}, 1500 gives {1,
  // 500000000}.
  struct timespec limit = {limitMs / 1000, (limitMs % 1000) * 1000000L};
  struct kevent ev;
  return ::kevent(kq, nullptr, 0, &ev, 1, &limit) == 1;
}

// Drops the copies of the parent's descriptors, so the guard holds none of its sockets, pipes or
// locks open.
void closeInheritedDescriptors() {
  const int max = ::getdtablesize();
  for (int fd = 3; fd < max; ++fd) ::close(fd);
}
#else
// A pidfd becomes readable when its process exits.
int openPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// If both processes end before the same poll returns, the parent's exit wins and the child is
// signalled.
bool waitParentOrChild(pid_t parent, pid_t child) {
  const int parentFd = openPidFd(parent);
  if (parentFd < 0 || ::getppid() != parent) return true;
  const int childFd = openPidFd(child);
  if (childFd < 0) return false;
  for (;;) {
    pollfd fds[2] = {{parentFd, POLLIN, 0}, {childFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    return fds[0].revents != 0;
  }
}

bool waitGone(pid_t pid, int limitMs) {
  const int fd = openPidFd(pid);
  if (fd < 0) return true;
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, limitMs) == 1;
}

void closeInheritedDescriptors() {
  ::close_range(3, ~0U, 0);
}
#endif

// The guard: a forked copy of us that stops `child` once `parent` (we) ended. It ignores the
// terminal's signals, which reach it as a member of our process group, so it outlives us.
pid_t startGuard(pid_t child) {
  const pid_t parent = ::getpid();
  const pid_t guard = ::fork();
  if (guard != 0) return guard;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  closeInheritedDescriptors();
  if (waitParentOrChild(parent, child)) {
    ::kill(child, SIGTERM);
    // SIGTERM first, then up to 5 seconds to exit before SIGKILL.
    if (!waitGone(child, 5000)) ::kill(child, SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

// Exit 0 gives no error and exit 3 gives "exit status 3"; death by a signal gives its description
// with the first letter lowered, such as "signal: terminated" where strsignal reports
// "Terminated".
ExitResult describeWaitStatus(int status) {
  if (status < 0) return Error("wait: no child process");
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return errorf("signal: {}", name);
  }
  return errorf("wait status {}", status);
}

// result.error carries a lookup, setup, spawn or exit failure, while output keeps whatever was
// captured even when the program failed.
RunResult run(const Command& command, const std::optional<std::string>& input) {
  RunResult result;
  auto path = lookPath(command.program);
  if (!path) {
    result.error = path.error();
    return result;
  }

  Fd devNullIn;
  Fd devNullOut;
  Pipe inPipe;
  Pipe outPipe;
  Redirect r;
  if (input) {
    if (auto s = makePipe(inPipe); !s) return {s.error(), {}};
    r.in = inPipe.read.get();
  } else {
    auto fd = openDevNull(O_RDONLY);
    if (!fd) return {fd.error(), {}};
    devNullIn.reset(*fd);
    r.in = devNullIn.get();
  }
  // When both streams are captured they share one pipe, so their text interleaves in output.
  const bool capture =
      command.stdoutMode == Output::kCapture || command.stderrMode == Output::kCapture;
  if (capture) {
    if (auto s = makePipe(outPipe); !s) return {s.error(), {}};
  }
  if (command.stdoutMode == Output::kDiscard || command.stderrMode == Output::kDiscard) {
    auto fd = openDevNull(O_WRONLY);
    if (!fd) return {fd.error(), {}};
    devNullOut.reset(*fd);
  }
  // Discarded streams share one /dev/null descriptor, and captured ones share the one pipe's write
  // end.
  auto target = [&](Output mode) {
    switch (mode) {
      case Output::kInherit:
        return -1;
      case Output::kDiscard:
        return devNullOut.get();
      case Output::kCapture:
        return outPipe.write.get();
    }
    return -1;
  };
  r.out = target(command.stdoutMode);
  r.err = target(command.stderrMode);

  auto pid = spawn(*path, command, r);
  // The parent's copies of the child's ends are closed at once: the read loop only sees end of
  // file, and a write only fails once the child is gone, when the child holds the sole copies.
  inPipe.read.reset();
  outPipe.write.reset();
  devNullIn.reset();
  devNullOut.reset();
  if (!pid) {
    result.error = pid.error();
    return result;
  }

  // Feed the input and drain the output together, so neither side can fill a pipe and stall.
  const SigpipeGuard sigpipe;
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // Empty input closes the pipe right away, so the child reads end of file at once.
  if (input && pending.empty()) inPipe.write.reset();
  // Non-blocking, so each write takes only what fits in the pipe and the loop can turn back to
  // reading output.
  if (inPipe.write.get() >= 0) ::fcntl(inPipe.write.get(), F_SETFL, O_NONBLOCK);
  while (inPipe.write.get() >= 0 || outPipe.read.get() >= 0) {
    // poll ignores negative descriptors, so a side that was closed drops out of the loop by
    // itself.
    pollfd fds[2] = {{inPipe.write.get(), POLLOUT, 0}, {outPipe.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(inPipe.write.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A hard write error, such as the child no longer reading, or a finished input closes the
      // write end, which gives the child end of file.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) inPipe.write.reset();
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(outPipe.read.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outPipe.read.reset();
      }
    }
  }
  // A poll failure other than an interruption also lands here, and the child is still waited for.
  result.error = describeWaitStatus(waitReap(*pid));
  return result;
}

// pid, guard and path are set before the watcher starts and never change; reaped and result are
// guarded by mu.
struct Child::State {
  pid_t pid = 0;
  pid_t guard = -1;
  std::string path;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool reaped = false;
  ExitResult result;
};

// stdin is always /dev/null, and any stream not inherited, capture included, goes to /dev/null as
// well.
Result<Child> Child::start(const Command& command) {
  auto path = lookPath(command.program);
  if (!path) return unexpected(path.error());
  auto inFd = openDevNull(O_RDONLY);
  if (!inFd) return unexpected(inFd.error());
  Fd in(*inFd);
  auto outFd = openDevNull(O_WRONLY);
  if (!outFd) return unexpected(outFd.error());
  Fd out(*outFd);
  Redirect r;
  r.in = in.get();
  r.out = command.stdoutMode == Output::kInherit ? -1 : out.get();
  r.err = command.stderrMode == Output::kInherit ? -1 : out.get();
  auto pid = spawn(*path, command, r);
  if (!pid) return unexpected(pid.error());

  auto state = std::make_shared<State>();
  state->pid = *pid;
  state->path = *path;
  // guard stays -1 when no guard is asked for and becomes -1 if fork fails; the watcher reaps only
  // a positive id.
  if (command.endWithParent) state->guard = startGuard(*pid);
  // The watcher first waits without reaping, so that until it takes the lock the process id stays
  // a zombie and a signal sent meanwhile cannot reach an unrelated process.
  std::thread([state] {
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped until the lock below is held.
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(state->mu);
      // Reaping and setting reaped under the same lock that signal takes means a signal is never
      // sent to a pid already reaped and perhaps reused.
      state->result = describeWaitStatus(waitReap(state->pid));
      state->reaped = true;
      state->cv.notify_all();
    }
    // The guard ends as soon as the child has.
    if (state->guard > 0) waitReap(state->guard);
  }).detach();
  // The watcher holds its own reference, so State outlives every Child copy until reaping is done.
  return Child(std::move(state));
}

pid_t Child::pid() const {
  return state_->pid;
}

const std::string& Child::path() const {
  return state_->path;
}

// Blocks until the watcher has reaped, and gives every caller the same result.
ExitResult Child::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reaped; });
  return state_->result;
}

// No value when the limit passes before the child is reaped.
std::optional<ExitResult> Child::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, limit, [&] { return state_->reaped; })) return std::nullopt;
  return state_->result;
}

// Never blocks: no value while the child is still running.
std::optional<ExitResult> Child::tryWait() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return std::nullopt;
  return state_->result;
}

// Compares whole NUL-separated entries, so "--x" matches an entry "--x" but not "--x=1"; a process
// that cannot be read gives false.
bool processHasArgument(pid_t pid, std::string_view argument) {
  std::string args;
#ifdef __APPLE__
  // KERN_PROCARGS2: argc, the executable path, then the arguments, each ending in a NUL.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size_t size = 0;
  // The first call only asks for the size; anything smaller than the leading argc cannot be valid.
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return false;
  args.resize(size);
  if (::sysctl(mib, 3, args.data(), &size, nullptr, 0) != 0) return false;
  args.resize(size);
  // Drops argc, leaving only NUL-separated strings to scan.
  args.erase(0, sizeof(int));
#else
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  // The file is read until end of file, since its length is not known beforehand.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    args.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
#endif
  std::string_view rest = args;
  while (!rest.empty()) {
    // A missing final NUL leaves npos, and substr then compares the whole remainder.
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == argument) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// True when the process ended within the limit or cannot be watched at all.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  return waitGone(pid, static_cast<int>(limit.count()));
}

// The kill happens under the lock and only before reaping, so it never reaches a pid that was
// reaped and reused.
void Child::signal(int sig) const {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(state_->pid, sig);
}

}  // namespace vestral::platform
