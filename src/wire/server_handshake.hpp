// The server's side of the handshake: finding the salt behind the random prefix, recognising the
// user, and refusing stale or replayed packets.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "wire/handshake.hpp"

namespace vestral::wire {

using ReplayKey = std::array<std::uint8_t, replayCacheKeyLen>;  // salt then nonce

// The longest packet a client sends: largest prefix, domain of 255 bytes, largest padding.
inline constexpr std::size_t kMaxHandshakeLen = static_cast<std::size_t>(maxInitPad) + saltLen +
                                               nonceLen + 14 + 256 +
                                               static_cast<std::size_t>(maxPadding) + gcmTagLen;

struct AcceptedHandshake {
  std::size_t user = 0;  // index into the user list
  HandshakePayload payload;
  Bytes salt;
  ReplayKey replayKey{};
  std::size_t consumed = 0;  // packet length; later bytes belong to the frame stream
};

// Decodes a handshake packet from the bytes a carrier has delivered so far. Each offset is
// searched once, when its first cipher block is there, so feeding the growing buffer again costs
// only the new checks; only the rare keys that give a plausible timestamp are kept.
class HandshakeDecoder {
 public:
  enum class State { kNeedMore, kAccepted, kRejected };
  struct Outcome {
    State state = State::kNeedMore;
    AcceptedHandshake accepted;  // kAccepted
    std::string reason;          // kRejected: fit for a log line, holds no secret
  };

  explicit HandshakeDecoder(const std::vector<auth::UUID>& users) : users_(&users) {}

  // `now` is the server's wall clock in seconds since the Unix epoch.
  Outcome decode(ByteView buffered, std::int64_t now);

 private:
  static constexpr std::size_t kOffsets = static_cast<std::size_t>(maxInitPad - minInitPad + 1);
  // A user and offset whose first block decrypted to a plausible timestamp.
  struct Candidate {
    std::size_t prefix = 0;
    std::size_t user = 0;
    Key key{};
    bool tried = false;
    bool plausible = false;  // the header's lengths are sane
    std::size_t total = 0;   // packet length announced by the decrypted header
  };
  // Tries every user at one offset, keeping the plausible ones.
  void search(ByteView buffered, std::size_t prefix, std::int64_t now);
  void examine(Candidate& c, ByteView buffered);

  const std::vector<auth::UUID>* users_;
  std::array<bool, kOffsets> searched_{};
  std::vector<Candidate> candidates_;
};

// HKDF-SHA256 with a 32-byte output, as deriveKey; kept separate for the server's hot path. The
// info is at most 54 bytes.
Key deriveKeyFast(const auth::UUID& uuid, ByteView salt, std::string_view info);

// Handshakes seen recently, keyed by salt and nonce. Shared by every loop of the server, so a
// packet replayed onto another connection, on any thread, is still recognised.
class ReplayCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplayCache(Clock::duration ttl = replayCacheTTL) : ttl_(ttl) {}

  // True when `key` was not seen within the lifetime, and records it; false for a replay.
  bool checkAndInsert(const ReplayKey& key, Clock::time_point now = Clock::now());
  // Forgets entries older than the lifetime.
  void sweep(Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const ReplayKey& k) const;
  };
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<ReplayKey, Clock::time_point, KeyHash> seen;
  };
  Clock::duration ttl_;
  std::array<Shard, kShards> shards_;
};

}  // namespace vestral::wire
