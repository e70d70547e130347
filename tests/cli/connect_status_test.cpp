// The connect command's live traffic line: rates per one-second tick, 1 MB = 1,000,000 bytes.
#include "cli/connect_status.hpp"

#include <gtest/gtest.h>

namespace vestral::cli {
namespace {

TEST(ConnectStatus, LineFormat) {
  struct Case {
    std::int64_t out, in, prevOut, prevIn, conns, uptime;
    std::string want;
  } cases[] = {
      // The first tick's rates are the counts since the statistics started.
      {0, 0, 0, 0, 0, 1,
       "\r\33[K  ↓ 0.00 MB/s  ↑ 0.00 MB/s  ↓total 0.0 MB  ↑total 0.0 MB  conns 0  up 0:00:01"},
      {2'500'000, 1'000'000, 500'000, 0, 3, 3725,
       "\r\33[K  ↓ 2.00 MB/s  ↑ 1.00 MB/s  ↓total 2.5 MB  ↑total 1.0 MB  conns 3  up 1:02:05"},
      {1'234'567'890, 4'999, 1'234'567'890, 0, 12, 100 * 3600 + 59,
       "\r\33[K  ↓ 0.00 MB/s  ↑ 0.00 MB/s  ↓total 1234.6 MB  ↑total 0.0 MB  conns 12  up "
       "100:00:59"},
  };
  for (const Case& c : cases) {
    engine::StatusResponse s;
    s.Connected = true;
    s.BytesOut = c.out;
    s.BytesIn = c.in;
    s.ActiveConns = c.conns;
    s.Uptime = c.uptime;
    EXPECT_EQ(statusLine(s, c.prevOut, c.prevIn), c.want);
  }
}

}  // namespace
}  // namespace vestral::cli
