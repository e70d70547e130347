#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace vestral::log {
namespace {
struct Counted {
  mutable int formatted = 0;
};
}  // namespace
}  // namespace vestral::log

template <>
struct fmt::formatter<vestral::log::Counted> : fmt::formatter<int> {
  auto format(const vestral::log::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++c.formatted, ctx);
  }
};

namespace vestral::log {
namespace {

// Captures what a logger writes through a pipe.
class Captured {
 public:
  Captured() { EXPECT_EQ(pipe(fds_), 0); }
  ~Captured() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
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
  logger.Info("hidden {}", 1);
  logger.Warn("retry {} of {}", 2, 3);
  logger.Error("plain text");
  logger.log(7, "odd level");
  logger.Error("two\nlines");
  const std::string out = cap.take();
  const std::regex want(
      "\\d\\d:\\d\\d:\\d\\d \\[WRN\\] vpnlib: retry 2 of 3\n"
      "\\d\\d:\\d\\d:\\d\\d \\[ERR\\] vpnlib: plain text\n"
      "\\d\\d:\\d\\d:\\d\\d \\[\\] vpnlib: odd level\n"
      "\\d\\d:\\d\\d:\\d\\d \\[ERR\\] vpnlib: two\nlines\n");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Logger, NothingFormattedBelowThreshold) {
  Logger logger("vestral", LevelInfo, -1);
  logger.SetLevel(LevelError);
  Counted arg;
  logger.Warn("{}", arg);
  EXPECT_EQ(arg.formatted, 0);
  logger.Error("{}", arg);  // fd -1: the write fails silently
  EXPECT_EQ(arg.formatted, 1);
  EXPECT_EQ(levelName(LevelDebug), "DBG");
  EXPECT_EQ(levelName(-1), "");
  EXPECT_EQ(formatLine("14:03:07", LevelInfo, "vpnlib", "VPN stopped"),
            "14:03:07 [INF] vpnlib: VPN stopped\n");
}

}  // namespace
}  // namespace vestral::log
