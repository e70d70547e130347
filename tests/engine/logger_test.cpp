/*
 * Points the shared logger at a pipe, checks its default prefix and level, and shows that after
 * SetLogLevel(LevelWarn) info lines are dropped while warnings still print as time, level tag and
 * prefix. Level and descriptor are restored and the write end closed so the read loop reaches end
 * of file.
 */
#include "engine/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace vestral::engine {
namespace {

TEST(EngineLogger, PrefixAndSetLogLevel) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(logger.prefix(), "vpnlib");
  EXPECT_EQ(logger.level(), log::LevelInfo);
  logger.setFd(fds[1]);
  logger.Info("before {}", 1);
  SetLogLevel(log::LevelWarn);
  logger.Info("hidden");
  logger.Warn("after");
  SetLogLevel(log::LevelInfo);
  logger.setFd(2);
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d\\d:\\d\\d:\\d\\d \\[INF\\] vpnlib: before 1\n"
                                               "\\d\\d:\\d\\d:\\d\\d \\[WRN\\] vpnlib: after\n")))
      << out;
}

}  // namespace
}  // namespace vestral::engine
