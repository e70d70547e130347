// A small levelled logger: one line per message on standard error, written in one write (through
// the live status line, which keeps the two apart on a shared terminal).
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vestral::log {

using Level = int;
inline constexpr Level LevelDebug = 0;
inline constexpr Level LevelInfo = 1;
inline constexpr Level LevelWarn = 2;
inline constexpr Level LevelError = 3;

// "DBG", "INF", "WRN", "ERR"; the empty text for a level outside the table.
std::string_view levelName(Level level);

// "HH:MM:SS [TAG] prefix: message\n"
std::string formatLine(std::string_view clock, Level level, std::string_view prefix,
                       std::string_view message);

class Logger {
 public:
  explicit Logger(std::string prefix, Level level = LevelInfo, int fd = 2)
      : prefix_(std::move(prefix)), level_(level), fd_(fd) {}

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }
  const std::string& prefix() const { return prefix_; }
  // Where lines go; standard error unless a test redirects it.
  void setFd(int fd) { fd_.store(fd, std::memory_order_relaxed); }

  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    log(LevelError, format, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (level < this->level()) return;  // below the threshold nothing is formatted
    write(level, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void write(Level level, std::string_view message);

  std::string prefix_;
  std::atomic<Level> level_;
  std::atomic<int> fd_;
};

}  // namespace vestral::log
