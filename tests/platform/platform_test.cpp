// Child processes, the search path and the small system queries, with real programs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace vestral::platform {
namespace {

using namespace std::chrono_literals;

// describe renders success as "<nil>" and failures as text like "exit status 7" or "signal:
// terminated", so each case can state its expected end as one string.
std::string text(const ExitResult& r) {
  return describe(r);
}

TEST(ProcessTest, RunPassesArgumentsInputAndOutputs) {
  struct Case {
    Command command;
    std::optional<std::string> input;
    std::string output;
    std::string error;
  };
  // Arguments arrive unsplit and unexpanded: no shell between us and the program.
  const std::string big(1 << 20, 'x');  // larger than a pipe, in both directions
  // Each case fixes the captured output and the rendered end of one program. In the third case
  // both streams are captured into the one output, so stderr's "err\n" follows stdout's "out\n".
  // The fourth discards stderr and keeps only "out\n".
  const Case cases[] = {
      {{"printf", {"%s|", "a b", "$HOME", "*"}, Output::kCapture},
       std::nullopt,
       "a b|$HOME|*|",
       "<nil>"},
      {{"cat", {}, Output::kCapture}, big, big, "<nil>"},
      {{"sh", {"-c", "echo out; echo err >&2; exit 7"}, Output::kCapture, Output::kCapture},
       std::nullopt,
       "out\nerr\n",
       "exit status 7"},
      {{"sh", {"-c", "echo out; echo err >&2"}, Output::kCapture, Output::kDiscard},
       std::nullopt,
       "out\n",
       "<nil>"},
      {{"sh", {"-c", "kill -TERM $$"}, Output::kCapture}, std::nullopt, "", "signal: terminated"},
      {{"cat", {}, Output::kCapture}, std::nullopt, "", "<nil>"},  // standard input is /dev/null
      {{"true", {}}, big, "", "<nil>"},  // input nobody reads: no SIGPIPE for us
      {{"no-such-program-xyz", {}},
       std::nullopt,
       "",
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.program);
    // run feeds c.input, if any, to the child's standard input and returns everything captured
    // together with the way the child ended.
    const RunResult r = run(c.command, c.input);
    EXPECT_EQ(text(r.error), c.error);
    // The comparison sits inside EXPECT_TRUE so that a failure prints only the first 100 bytes of
    // the output, not a whole megabyte.
    EXPECT_TRUE(r.output == c.output) << r.output.substr(0, 100);
  }
}

TEST(ProcessTest, ChildIsWaitedAndSignalledSafely) {
  auto child = Child::start({"sleep", {"30"}});
  ASSERT_TRUE(child) << child.error().message();
  // While sleep is still running, tryWait and a 50 ms waitFor both come back empty instead of
  // blocking or reporting an end.
  EXPECT_FALSE(child->tryWait());
  EXPECT_FALSE(child->waitFor(50ms));
  child->signal(SIGTERM);
  EXPECT_EQ(text(child->wait()), "signal: terminated");
  // After wait has reaped the child, waitFor(0ms) still returns the same result, so the result is
  // kept after reaping.
  EXPECT_EQ(text(*child->waitFor(0ms)), "signal: terminated");
  child->signal(SIGKILL);  // reaped already: nothing is sent

  auto quick = Child::start({"sh", {"-c", "exit 3"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(text(quick->wait()), "exit status 3");
  // A program that is not on PATH makes start itself fail, instead of giving a child that exits
  // later.
  EXPECT_FALSE(Child::start({"no-such-program-xyz", {}}));
}

TEST(ProcessTest, NewProcessGroupLeadsItsOwnGroup) {
  auto child = Child::start({"sleep", {"30"}, Output::kInherit, Output::kInherit, true});
  ASSERT_TRUE(child);
  // With the fifth Command field set to true, the child's process group id equals its own pid.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  child->signal(SIGKILL);
  EXPECT_EQ(text(child->wait()), "signal: killed");
}

TEST(SystemTest, LookPathAndQueries) {
  // mkdtemp replaces the six X characters in place, so tmpl then holds the name of the new
  // directory.
  char tmpl[] = "/tmp/vestral-platform-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "plain") << "data";
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  const std::string oldPath = std::getenv("PATH");
  // dir/sub comes before dir on the search path. lookPath must pass over the sub entry, a
  // non-executable file and a directory, and settle on dir/tool.
  setenv("PATH", (dir.string() + "/sub:" + dir.string() + ":/bin").c_str(), 1);
  EXPECT_EQ(lookPath("tool").value_or(""), (dir / "tool").string());
  EXPECT_FALSE(lookPath("plain"));  // not executable
  EXPECT_FALSE(lookPath("sub"));    // a directory
  // A full path to an executable file comes back unchanged.
  EXPECT_EQ(lookPath((dir / "tool").string()).value_or(""), (dir / "tool").string());
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);

  auto names = interfaceNames();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());

  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // The test binary must be named platform_test for this check to hold.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_test");

  const unsigned uid = realUserId();
  // The override replaces the real user id until it is cleared with nullopt, which brings back the
  // value saved in uid.
  setRealUserIdForTesting(1234);
  EXPECT_EQ(realUserId(), 1234u);
  setRealUserIdForTesting(std::nullopt);
  EXPECT_EQ(realUserId(), uid);

  const int file = ::open("/proc/self/exe", O_RDONLY);
  const int null = ::open("/dev/null", O_RDONLY);
  EXPECT_FALSE(isTerminal(file));
  EXPECT_TRUE(isTerminal(null));  // a character device counts as a terminal
  // An invalid descriptor is reported as not a terminal.
  EXPECT_FALSE(isTerminal(-1));
  ::close(file);
  ::close(null);
}

}  // namespace
}  // namespace vestral::platform
