/*
 * Implements the connection admission rules. `admit` counts a connection against per-address and
 * total caps, unless the address has spent its failed-handshake budget in the current 60-second
 * window. `release` undoes one admission, and `noteFailedHandshake` starts a fresh window if the
 * old one lapsed. One mutex guards the map and the total.
 */
#include "limits.hpp"

#include <algorithm>

namespace vestral::server {

ConnectionLimits::Verdict ConnectionLimits::admit(const std::string& address,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  if (it != byAddress_.end()) {
    PerAddress& a = it->second;
    // A lapsed window clears the count here, but the window start is only reset by
    // `noteFailedHandshake`.
    if (now - a.windowStart >= kFailureWindow) a.failures = 0;
    if (a.failures >= maxFailures_) return Verdict::kAddressBlocked;
    if (a.open >= maxPerAddress_) return Verdict::kAddressFull;
  }
  if (total_ >= maxTotal_) return Verdict::kServerFull;
  // `operator[]` creates the entry for a first-seen address.
  ++byAddress_[address].open;
  ++total_;
  return Verdict::kAdmitted;
}

void ConnectionLimits::release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  // Unknown or idle addresses are ignored, so an extra release cannot underflow the counts.
  if (it == byAddress_.end() || it->second.open == 0) return;
  --it->second.open;
  --total_;
  // Entries with failures stay, so a block outlasts disconnects until `sweep`.
  if (it->second.open == 0 && it->second.failures == 0) byAddress_.erase(it);
}

void ConnectionLimits::noteFailedHandshake(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  PerAddress& a = byAddress_[address];
  if (now - a.windowStart >= kFailureWindow) {
    a.windowStart = now;
    a.failures = 0;
  }
  ++a.failures;
}

bool ConnectionLimits::blocked(const std::string& address, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = byAddress_.find(address);
  return it != byAddress_.end() && now - it->second.windowStart < kFailureWindow &&
         it->second.failures >= maxFailures_;
}

void ConnectionLimits::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(byAddress_, [&](const auto& entry) {
    return entry.second.open == 0 && now - entry.second.windowStart >= kFailureWindow;
  });
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t defaultMaxConnections(std::size_t descriptorLimit) {
  constexpr std::size_t kReserved = 64;
  // Example: a limit of 1024 gives (1024-64)/2 = 480; a limit of 50 gives 0, raised to the minimum
  // of 16.
  return std::max<std::size_t>(16, (descriptorLimit - std::min(descriptorLimit, kReserved)) / 2);
}

}  // namespace vestral::server
