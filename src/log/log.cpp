#include "log/log.hpp"

#include <ctime>

#include "log/live_line.hpp"

namespace vestral::log {

std::string_view levelName(Level level) {
  switch (level) {
    case LevelDebug: return "DBG";
    case LevelInfo: return "INF";
    case LevelWarn: return "WRN";
    case LevelError: return "ERR";
    default: return "";
  }
}

std::string formatLine(std::string_view clock, Level level, std::string_view prefix,
                       std::string_view message) {
  return fmt::format("{} [{}] {}: {}\n", clock, levelName(level), prefix, message);
}

void Logger::write(Level level, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  const std::string line = formatLine(clock, level, prefix_, message);
  // One write per line so that lines of concurrent tasks never interleave; a failure is ignored.
  // On a terminal shared with the status line, that line moves below this one.
  liveLine().writeLine(fd_.load(std::memory_order_relaxed), line);
}

}  // namespace vestral::log
