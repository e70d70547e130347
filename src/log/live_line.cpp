/*
 * Keeps a status line that redraws itself in place apart from whole log lines written to the same
 * terminal. draw writes the status text and, once shareTerminal has named the terminal's two
 * descriptors, remembers it. writeLine, for one of those descriptors, erases the remembered text,
 * writes the line and draws the text again, all in one write under the mutex. finish clears the
 * remembered text and sets a flag that makes later draws write nothing.
 */
#include "log/live_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vestral::log {

namespace {

constexpr std::string_view kEraseLine = "\r\33[K";

// A failed write is ignored, as for every log line; a short one is continued.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool sameTerminal(int fdA, int fdB) {
  struct stat a{};
  struct stat b{};
  if (::isatty(fdA) == 0 || ::isatty(fdB) == 0) return false;
  if (::fstat(fdA, &a) != 0 || ::fstat(fdB, &b) != 0) return false;
  // Two descriptors open on one terminal device have the same st_rdev; a pipe or a file has
  // already failed isatty above.
  return a.st_rdev == b.st_rdev;
}

void LiveLine::shareTerminal(int fdA, int fdB) {
  const std::lock_guard lock(mu_);
  sharedA_ = fdA;
  sharedB_ = fdB;
  shared_.store(true, std::memory_order_release);
}

void LiveLine::draw(std::string_view text) {
  const std::lock_guard lock(mu_);
  if (finished_) return;
  writeAll(statusFd_, text);
  // The text is kept only once sharing is set up, because without it writeLine never redraws it.
  if (shared_.load(std::memory_order_relaxed)) shown_ = text;
}

void LiveLine::writeLine(int fd, std::string_view line) {
  // Without sharing, log lines skip the mutex entirely; the acquire pairs with the release in
  // shareTerminal.
  if (!shared_.load(std::memory_order_acquire)) {
    writeAll(fd, line);
    return;
  }
  const std::lock_guard lock(mu_);
  // With nothing on screen, or a descriptor that is not the status line's terminal, the line goes
  // out unchanged.
  if (shown_.empty() || !coordinates(fd)) {
    writeAll(fd, line);
    return;
  }
  std::string bytes;
  bytes.reserve(kEraseLine.size() + line.size() + shown_.size());
  bytes += kEraseLine;
  bytes += line;
  bytes += shown_;
  writeAll(fd, bytes);
}

void LiveLine::finish(int fd, std::string_view text) {
  const std::lock_guard lock(mu_);
  finished_ = true;
  shown_.clear();
  writeAll(fd, text);
}

LiveLine& liveLine() {
  static LiveLine line;
  return line;
}

}  // namespace vestral::log
