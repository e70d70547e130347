/*
 * Tests the logger and the live status line by sending their output into pipes and comparing the
 * bytes. It checks the line format and level threshold, and that arguments below the threshold are
 * never formatted. It also checks that log lines move a status line only when they share its
 * terminal, and how sameTerminal tells pseudo-terminals apart from other files.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "log/live_line.hpp"

namespace vestral::log {
namespace {
// Counts how often it is formatted; the count is mutable because the formatter receives it as
// const.
struct Counted {
  mutable int formatted = 0;
};
}  // namespace
}  // namespace vestral::log

template <>
struct fmt::formatter<vestral::log::Counted> : fmt::formatter<int> {
  // Bumps the count and then formats it, so each formatting call raises formatted by exactly one.
  auto format(const vestral::log::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++c.formatted, ctx);
  }
};

namespace vestral::log {
namespace {

// Captures what a logger writes through a pipe.
class Captured {
 public:
  // fds_[0] is the read end, and fds_[1] is the write end handed to the code under test.
  Captured() { EXPECT_EQ(pipe(fds_), 0); }
  ~Captured() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Closing the write end lets the read loop reach end-of-file once every written byte is drained.
  // The /dev/null descriptor put in its place keeps the destructor's close on an open descriptor.
  std::string take() {
    close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fds_[1] = ::open("/dev/null", 0);
    return out;
  }

 private:
  int fds_[2];
};

TEST(Logger, LineFormatAndThreshold) {
  Captured cap;
  Logger logger("vpnlib", LevelWarn, cap.fd());
  // Info is below LevelWarn, so this line is dropped entirely.
  logger.Info("hidden {}", 1);
  logger.Warn("retry {} of {}", 2, 3);
  logger.Error("plain text");
  // A level with no name gets an empty tag between the brackets.
  logger.log(7, "odd level");
  // An embedded newline is written as it is, not escaped.
  logger.Error("two\nlines");
  const std::string out = cap.take();
  // Each line is an HH:MM:SS time, a three-letter tag in brackets, the logger name, a colon and
  // the message, ending in a newline.
  const std::regex want(
      "\\d\\d:\\d\\d:\\d\\d \\[WRN\\] vpnlib: retry 2 of 3\n"
      "\\d\\d:\\d\\d:\\d\\d \\[ERR\\] vpnlib: plain text\n"
      "\\d\\d:\\d\\d:\\d\\d \\[\\] vpnlib: odd level\n"
      "\\d\\d:\\d\\d:\\d\\d \\[ERR\\] vpnlib: two\nlines\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, NothingFormattedBelowThreshold) {
  Logger logger("vestral", LevelInfo, -1);
  // SetLevel replaces the threshold given to the constructor.
  logger.SetLevel(LevelError);
  Counted arg;
  logger.Warn("{}", arg);
  // The Warn call never reached the formatter, so the argument was left unformatted.
  EXPECT_EQ(arg.formatted, 0);
  logger.Error("{}", arg);  // fd -1: the write fails silently
  EXPECT_EQ(arg.formatted, 1);
  EXPECT_EQ(levelName(LevelDebug), "DBG");
  // Levels outside the named ones map to an empty name.
  EXPECT_EQ(levelName(-1), "");
  EXPECT_EQ(formatLine("14:03:07", LevelInfo, "vpnlib", "VPN stopped"),
            "14:03:07 [INF] vpnlib: VPN stopped\n");
}

}  // namespace
}  // namespace vestral::log

namespace vestral::log {
namespace {

// Before sharing, draw and writeLine go out unchanged. After sharing and a draw, log c is preceded
// by a clear of the line and followed by the status line again. finish writes its text and stops,
// so the later draw is dropped and log e goes out plain.
TEST(LiveLine, LinesMoveTheStatusLineOnlyOnASharedTerminal) {
  Captured screen;
  Captured elsewhere;
  LiveLine live(screen.fd());
  // Not shared: every write goes out as it is.
  live.draw("\r\33[Kup 1");
  live.writeLine(screen.fd(), "log a\n");
  // Both descriptors are the screen, so from here on, writes to it share the status line's
  // terminal.
  live.shareTerminal(screen.fd(), screen.fd());
  live.writeLine(screen.fd(), "log b\n");  // no status line shown yet
  live.draw("\r\33[Kup 2");
  live.writeLine(screen.fd(), "log c\n");
  live.writeLine(elsewhere.fd(), "log d\n");  // another file: nothing to move
  live.draw("\r\33[Kup 3");
  live.finish(screen.fd(), "\n");
  live.draw("\r\33[Kup 4");  // stopped: neither drawn nor redrawn
  live.writeLine(screen.fd(), "log e\n");
  EXPECT_EQ(screen.take(),
            "\r\33[Kup 1log a\n"
            "log b\n"
            "\r\33[Kup 2\r\33[Klog c\n\r\33[Kup 2"
            "\r\33[Kup 3\n"
            "log e\n");
  EXPECT_EQ(elsewhere.take(), "log d\n");
}

// Two pseudo-terminals give two distinct terminals. A dup, the same descriptor twice, /dev/null
// and a pipe cover both the true and the false cases.
TEST(LiveLine, SameTerminalNeedsOneTerminal) {
  int master[2] = {-1, -1};
  int slave[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::openpty(&master[i], &slave[i], nullptr, nullptr, nullptr), 0);
  }
  const int again = ::dup(slave[0]);
  const int devNull = ::open("/dev/null", O_WRONLY);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // A dup of the slave refers to the same terminal, so the two match.
  EXPECT_TRUE(sameTerminal(slave[0], again));
  EXPECT_TRUE(sameTerminal(master[0], master[0]));
  // Slaves of two different pseudo-terminals do not match.
  EXPECT_FALSE(sameTerminal(slave[0], slave[1]));
  EXPECT_FALSE(sameTerminal(devNull, devNull));  // a character device, but no terminal
  EXPECT_FALSE(sameTerminal(pipeFds[1], slave[0]));
  // Every descriptor opened above is closed, including both ends of each pseudo-terminal.
  for (int fd : {master[0], master[1], slave[0], slave[1], again, devNull, pipeFds[0], pipeFds[1]}) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace vestral::log
