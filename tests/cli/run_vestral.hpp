// Runs the built vestral as a real process with a given environment and standard input.
#pragma once

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace vestral::testing {

// status stays -1 when the pipes or the spawn fail, or when the child ends by a signal.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline Outcome runVestral(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& input = {}) {
  // Writing to the stdin of a child that has already exited then fails with EPIPE instead of
  // killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  Outcome o;
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) return o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // In the child, every original pipe descriptor is closed after the dup2 calls; if the write end
  // of inPipe stayed open, the child's stdin would never see end of file.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> argvStore{VESTRAL_CLI_PATH};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execve-style arrays need non-const char*, hence the owned string copies and a trailing null.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, VESTRAL_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends; while outPipe[1] or errPipe[1] stayed open here, read
  // would never return 0 and the loop would not end.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    // Prompt answers are short: they fit the pipe, so writing them all first cannot block.
    if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
    close(inPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
      // Both streams are read as data arrives with no timeout, so a full stderr pipe cannot stall
      // the child while stdout is being read.
      if (poll(fds, 2, -1) < 0) break;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[k]->append(buf, static_cast<std::size_t>(n));
        } else {
          // End of file or a read error retires the stream; a negative fd makes poll ignore that
          // entry.
          fds[k].fd = -1;
          --open;
        }
      }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  } else {
    close(inPipe[1]);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return o;
}

}  // namespace vestral::testing
