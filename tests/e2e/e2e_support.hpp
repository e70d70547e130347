// Processes for the end-to-end tests: children with their output in files, waiting for
// conditions, loopback ports, a throwaway CA, and programs run with a hosts file of the test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/text_files.hpp"

namespace vestral::e2e {

namespace fs = std::filesystem;
using vestral::testing::capture;
using vestral::testing::readFile;
using namespace std::chrono_literals;

// A child process whose standard output and error go to files (or devices such as a pty).
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
        const fs::path& out, const fs::path& err)
      : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                     O_CREAT | O_TRUNC | O_WRONLY | O_NOCTTY, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Exit status, or -1 when it did not exit normally.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    done_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  fs::path out_;
  fs::path err_;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

inline unsigned short freePort() {
  const std::string p = capture(
      "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
      "print(s.getsockname()[1])'");
  return static_cast<unsigned short>(std::atoi(p.c_str()));
}

inline bool portOpen(unsigned short port) {
  return capture(fmt::format("python3 -c 'import socket; s=socket.socket(); "
                             "print(s.connect_ex((\"127.0.0.1\",{})))'",
                             port)) == "0\n";
}

// Runs `program` in a mount namespace of its own in which `hostsFile` is /etc/hosts, so that
// test names resolve through the real system resolver. The process id stays the program's.
inline std::vector<std::string> withHostsFile(const fs::path& hostsFile, const std::string& program,
                                              std::vector<std::string> args) {
  std::vector<std::string> argv = {"--mount",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                   hostsFile.string(),
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace vestral::e2e
