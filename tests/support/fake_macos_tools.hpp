// The fake macOS tools (networksetup, route, netstat, ifconfig, scutil) and tun2socks of
// tests/cli/macos/fakes: where they are, their rules and their call log, and the network namespace in
// which the fake tun2socks can create real tun devices. Shared by in-process and end-to-end tests.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestral::testing {

// $VESTRAL_SOURCE_DIR/tests/cli/macos/fakes; empty when the variable is unset.
inline std::filesystem::path fakeToolsDir() {
  const char* src = std::getenv("VESTRAL_SOURCE_DIR");
  return src == nullptr ? std::filesystem::path()
                        : std::filesystem::path(src) / "tests/cli/macos/fakes";
}

struct FakeCall {
  std::string tool;
  std::vector<std::string> args;
  std::string stdin;
  int pid = 0;

  // "route add -host 1.2.3.4 10.0.0.1"
  std::string line() const {
    std::string s = tool;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// The rules the fakes answer by (see fake_tool.py), in the FAKE_DIR `fakeDir`.
inline void writeFakeRules(const std::filesystem::path& fakeDir, const nlohmann::json& rules) {
  std::ofstream(fakeDir / "rules.json") << rules.dump();
}

// Every run of a fake so far, in order.
inline std::vector<FakeCall> readFakeCalls(const std::filesystem::path& fakeDir) {
  std::vector<FakeCall> out;
  std::ifstream in(fakeDir / "log.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line);
    out.push_back({j["tool"], j["args"].get<std::vector<std::string>>(), j["stdin"], j["pid"]});
  }
  return out;
}

// The runs of one tool (all tools when empty) as command lines.
inline std::vector<std::string> fakeCallLines(const std::filesystem::path& fakeDir,
                                              std::string_view tool = "") {
  std::vector<std::string> out;
  for (const FakeCall& c : readFakeCalls(fakeDir)) {
    if (tool.empty() || c.tool == tool) out.push_back(c.line());
  }
  return out;
}

// Moves the calling thread (and the processes it starts from now on) into a fresh network
// namespace with its loopback interface up. `original` receives the namespace to return to.
inline bool enterNetNamespace(int& original) {
  original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
  ::close(s);
  return up;
}

inline void leaveNetNamespace(int& original) {
  if (original < 0) return;
  ::setns(original, CLONE_NEWNET);
  ::close(original);
  original = -1;
}

}  // namespace vestral::testing
