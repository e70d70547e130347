// The live status line and the whole lines written while it is shown. When standard output and
// standard error are one terminal, a line written there would land glued to the end of the
// status line; so the status line is erased first and drawn again below the new line, in one
// write under one lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace vestral::log {

// True when both descriptors are terminals and the same one.
bool sameTerminal(int fdA, int fdB);

class LiveLine {
 public:
  // The status line is drawn on `statusFd`.
  explicit LiveLine(int statusFd = 2) : statusFd_(statusFd) {}
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // From here on, lines written to `fdA` or `fdB` (the status line's terminal under two
  // descriptors) move the status line below them. Without this call nothing is coordinated.
  void shareTerminal(int fdA, int fdB);

  // Draws `text`, which redraws itself in place ("\r\33[K..."), on the status descriptor.
  void draw(std::string_view text);
  // Writes `line` (ending in a newline) to `fd` in one write; the status line, when shown on the
  // same terminal, is erased before it and drawn again after it.
  void writeLine(int fd, std::string_view line);
  // Writes `text` to `fd` and stops the status line: it stays on the screen as last drawn and
  // is neither erased nor drawn again.
  void finish(int fd, std::string_view text);

 private:
  bool coordinates(int fd) const { return fd == sharedA_ || fd == sharedB_; }

  const int statusFd_;
  std::atomic<bool> shared_{false};  // read without the lock by every log line
  std::mutex mu_;                    // one writer at a time on the shared terminal
  int sharedA_ = -1;
  int sharedB_ = -1;
  std::string shown_;  // the status text on the screen, empty when none
  bool finished_ = false;
};

// The process's status line, used by both loggers and the connect command.
LiveLine& liveLine();

}  // namespace vestral::log
