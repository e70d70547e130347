// Admission of new connections: a cap on all of them and on those from one address, and a
// budget of failed tunnel handshakes per address and minute, so that one address flooding the
// server cannot keep users on other addresses out. Shared by every worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vestral::server {

class ConnectionLimits {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFailureWindow{60};

  ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress, std::size_t maxFailures)
      : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress), maxFailures_(maxFailures) {}

  enum class Verdict { kAdmitted, kServerFull, kAddressFull, kAddressBlocked };
  // Counts the connection when admitted; every admitted one must be released.
  Verdict admit(const std::string& address, Clock::time_point now = Clock::now());
  void release(const std::string& address);
  void noteFailedHandshake(const std::string& address, Clock::time_point now = Clock::now());
  // True while the address is over its budget of failed handshakes.
  bool blocked(const std::string& address, Clock::time_point now = Clock::now()) const;
  // Forgets addresses with nothing open and no failure in the current window.
  void sweep(Clock::time_point now = Clock::now());

  std::size_t open() const;

 private:
  struct PerAddress {
    std::size_t open = 0;
    std::size_t failures = 0;
    Clock::time_point windowStart{};
  };

  std::size_t maxTotal_;
  std::size_t maxPerAddress_;
  std::size_t maxFailures_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, PerAddress> byAddress_;
  std::size_t total_ = 0;
};

// The default cap on connections: what the descriptor limit leaves, with room for each
// tunnel's second descriptor (its destination) and for the server's own files.
std::size_t defaultMaxConnections(std::size_t descriptorLimit);

}  // namespace vestral::server
