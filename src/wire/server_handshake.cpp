/*
 * Decodes the server's first packet: a random prefix whose length lies between minInitPad and
 * maxInitPad, then salt, nonce and an AES-256-GCM sealed header. decode tries each prefix length.
 * At each one it calls search once, when the first cipher block is buffered; search derives every
 * user's key under that salt and keeps as a Candidate only a user whose first block decrypts to a
 * timestamp near now. examine peeks at the header through the GCM key stream to learn the packet's
 * total length, and decode opens and parses the packet once all of it is buffered. ReplayCache
 * keeps salt-and-nonce keys in mutex-guarded shards.
 */
#include "wire/server_handshake.hpp"

#include <cstring>

#include "wire/salt_keys.hpp"

namespace vestral::wire {
namespace {

// Timestamp, command, address type, the longest address, port and padding length.
constexpr std::size_t kMaxHeader = 14 + 256;
// search filters on this bound in seconds; replayWindow is a separate check that decode applies
// only after the tag verifies.
constexpr std::int64_t kPlausibleSkew = 86400;

// GCM encrypts with a counter stream (the nonce, then a 32-bit counter from 2), so the start of
// the plaintext can be read before the whole packet and its tag are there. Nothing read this way
// is trusted until the tag checks.
void peekPlaintext(const Key& key, ByteView nonce, ByteView ciphertext,
                   std::span<std::uint8_t> out) {
  // The nonce is copied to the front, and bytes 12 to 15 then carry the big-endian block counter,
  // starting at 2 because GCM with a 96-bit nonce keeps counter 1 for the tag.
  std::array<std::uint8_t, 16> counter{};
  std::memcpy(counter.data(), nonce.data(), nonceLen);
  std::array<std::uint8_t, 16> stream{};
  for (std::size_t at = 0, block = 2; at < out.size(); at += 16, ++block) {
    counter[12] = static_cast<std::uint8_t>(block >> 24);
    counter[13] = static_cast<std::uint8_t>(block >> 16);
    counter[14] = static_cast<std::uint8_t>(block >> 8);
    counter[15] = static_cast<std::uint8_t>(block);
    encryptBlock(key, counter.data(), stream.data());
    // The last block may be partial: for 20 bytes of out, the second pass XORs only bytes 16 to
    // 19.
    for (std::size_t i = at; i < std::min(out.size(), at + 16); ++i)
      out[i] = ciphertext[i] ^ stream[i - at];
  }
}

// Address length inside the plaintext for an address type, reading the name length when needed.
// No value: more plaintext is needed.
std::optional<std::size_t> addressLen(std::uint8_t addrType, ByteReader r) {
  // r is a copy, so reading the domain's length byte leaves the caller's reader where it was; the
  // result counts that byte, e.g. 12 for an 11-byte name.
  switch (addrType) {
    case kAddrIPv4:
      return 4;
    case kAddrIPv6:
      return 16;
    case kAddrDomain: {
      std::uint8_t d = 0;
      if (!r.u8(d)) return std::nullopt;
      return std::size_t{1} + d;
    }
    default:
      return 0;
  }
}

// Reads timestamp, command, address type, address and port from the opened plaintext; the padding
// after the port is left unread.
Result<HandshakePayload> parsePlaintext(ByteView plain) {
  ByteReader r(plain);
  HandshakePayload p;
  std::uint64_t ts = 0;
  if (!r.u64(ts) || !r.u8(p.Command) || !r.u8(p.AddrType))
    return unexpected(Error("short plaintext"));
  p.Timestamp = static_cast<std::int64_t>(ts);
  ByteView addr;
  switch (p.AddrType) {
    case kAddrIPv4:
      if (!r.bytes(4, addr)) return unexpected(Error("short address"));
      break;
    case kAddrIPv6:
      if (!r.bytes(16, addr)) return unexpected(Error("short address"));
      break;
    case kAddrDomain: {
      ByteReader name;
      if (!r.prefixed8(name)) return unexpected(Error("short address"));
      addr = name.rest();
      break;
    }
    default:
      break;
  }
  p.Addr.assign(addr.begin(), addr.end());
  if (!r.u16(p.Port)) return unexpected(Error("short port"));
  return p;
}

}  // namespace

// Builds the salt's SHA-256 pad states afresh on every call; search instead builds one SaltKeys
// and derives all users under it.
Key deriveKeyFast(const auth::UUID& uuid, ByteView salt, std::string_view info) {
  return SaltKeys(salt).derive(uuid, info);
}

void HandshakeDecoder::search(ByteView buffered, std::size_t prefix, std::int64_t now) {
  const ByteView salt = buffered.subspan(prefix, saltLen);
  const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
  const ByteView sealed = buffered.subspan(prefix + saltLen + nonceLen, 16);
  const SaltKeys keys(salt);
  std::array<std::uint8_t, 16> counter{};
  std::memcpy(counter.data(), nonce.data(), nonceLen);
  counter[15] = 2;  // GCM's first counter for the plaintext
  std::array<const auth::UUID*, SaltKeys::kLanes> lanes{};
  std::array<Key, SaltKeys::kLanes> derived{};
  std::array<std::uint8_t, 16> stream{};
  // Users are derived kLanes at a time; with 20 users the batches are 0–7, 8–15 and 16–19, the
  // last with n = 4 and the unused entries of derived ignored.
  for (std::size_t first = 0; first < users_->size(); first += lanes.size()) {
    const std::size_t n = std::min(lanes.size(), users_->size() - first);
    for (std::size_t l = 0; l < n; ++l) lanes[l] = &(*users_)[first + l];
    keys.derive(std::span(lanes).first(n), kHandshakeLabel, derived);
    for (std::size_t l = 0; l < n; ++l) {
      encryptBlock(derived[l], counter.data(), stream.data());
      std::uint64_t ts = 0;
      // Key stream XOR ciphertext gives the plaintext's leading timestamp bytes, folded big-endian
      // into ts.
      for (std::size_t i = 0; i < timestampLen; ++i) ts = (ts << 8) | (sealed[i] ^ stream[i]);
      // A wrong key gives a random timestamp; one within a day of ours is as good as proof of
      // the right key. Only those few are kept, so a pending decode holds next to nothing per
      // user.
      const std::int64_t skew = now - static_cast<std::int64_t>(ts);
      if (skew > kPlausibleSkew || skew < -kPlausibleSkew) continue;
      candidates_.push_back(Candidate{.prefix = prefix, .user = first + l, .key = derived[l]});
    }
  }
}

void HandshakeDecoder::examine(Candidate& c, ByteView buffered) {
  const ByteView nonce = buffered.subspan(c.prefix + saltLen, nonceLen);
  const ByteView sealed = buffered.subspan(c.prefix + saltLen + nonceLen);
  // Room for the longest header; when fewer sealed bytes are buffered, only those are decrypted
  // and the reads below may run short.
  std::array<std::uint8_t, kMaxHeader> header{};
  const auto plain = std::span(header).first(std::min(kMaxHeader, sealed.size()));
  peekPlaintext(c.key, nonce, sealed, plain);
  ByteReader r(plain);
  std::uint8_t addrType = 0;
  // Skips timestamp and command to reach the address type; any short read returns with the
  // candidate unchanged, so decode examines it again when more bytes arrive.
  if (!r.skip(timestampLen + 1) || !r.u8(addrType)) return;
  const auto addrLen = addressLen(addrType, r);
  if (!addrLen) return;
  std::uint16_t padLen = 0;
  // Skips the address and the 2-byte port to reach the padding length.
  if (!r.skip(*addrLen + 2) || !r.u16(padLen)) return;
  // Marking the candidate tried drops it without any attempt to open it.
  if (padLen < minPadding || padLen > maxPadding) {
    c.tried = true;
    return;
  }
  c.plausible = true;
  // 14 covers timestamp, command, type, port and padding length; e.g. an IPv4 header with 100
  // bytes of padding ends 18 + 100 + gcmTagLen bytes after the nonce.
  c.total = c.prefix + saltLen + nonceLen + 14 + *addrLen + padLen + gcmTagLen;
}

HandshakeDecoder::Outcome HandshakeDecoder::decode(ByteView buffered, std::int64_t now) {
  Outcome out;
  if (users_->empty()) {
    out.state = State::kRejected;
    out.reason = "no users configured";
    return out;
  }
  bool undecided = false;
  // Offsets go in ascending order, and the first candidate in this order that opens and parses
  // decides the outcome.
  for (std::size_t prefix = minInitPad; prefix <= static_cast<std::size_t>(maxInitPad); ++prefix) {
    const std::size_t slot = prefix - static_cast<std::size_t>(minInitPad);
    if (!searched_[slot]) {
      // The first cipher block must be there before anything can be told about this offset.
      if (buffered.size() < prefix + saltLen + nonceLen + 16) {
        undecided = true;
        continue;
      }
      searched_[slot] = true;
      search(buffered, prefix, now);
    }
    for (Candidate& c : candidates_) {
      if (c.prefix != prefix || c.tried) continue;
      if (!c.plausible) examine(c, buffered);
      if (c.tried) continue;
      // A header that is still short, or a packet that extends past the buffer, keeps the decode
      // pending.
      if (!c.plausible || c.total > buffered.size()) {
        undecided = true;
        continue;
      }
      const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
      const std::size_t start = prefix + saltLen + nonceLen;
      // The span runs from the end of the nonce to total, so it ends with the tag.
      auto plain = openAes256Gcm(c.key, nonce, buffered.subspan(start, c.total - start));
      c.tried = true;
      if (!plain) continue;
      auto payload = parsePlaintext(*plain);
      if (!payload) continue;

      AcceptedHandshake& a = out.accepted;
      a.user = c.user;
      a.payload = std::move(*payload);
      a.salt.assign(buffered.begin() + static_cast<std::ptrdiff_t>(prefix),
                    buffered.begin() + static_cast<std::ptrdiff_t>(prefix + saltLen));
      std::memcpy(a.replayKey.data(), buffered.data() + prefix, replayCacheKeyLen);
      a.consumed = c.total;
      const std::int64_t skew = now - a.payload.Timestamp;
      const auto window = static_cast<std::int64_t>(replayWindow.count());
      // A packet that authenticates but falls outside replayWindow ends the decode as rejected; no
      // further candidate is tried.
      if (skew > window || skew < -window) {
        out.state = State::kRejected;
        out.reason =
            fmt::format("timestamp outside the window (user #{}, skew {} s)", c.user, skew);
        return out;
      }
      out.state = State::kAccepted;
      return out;
    }
  }
  // The decode stays pending only while some offset or candidate awaits bytes and the buffer is
  // shorter than the longest possible packet.
  if (undecided && buffered.size() < kMaxHandshakeLen) return out;
  out.state = State::kRejected;
  out.reason = fmt::format("no user matched ({} bytes)", buffered.size());
  return out;
}

std::size_t ReplayCache::KeyHash::operator()(const ReplayKey& k) const {
  // Salt and nonce are random: their first bytes already spread well.
  std::size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool ReplayCache::checkAndInsert(const ReplayKey& key, Clock::time_point now) {
  // The shard comes from the byte just after the ones KeyHash uses, so shard choice and bucket
  // spread draw on different bytes.
  Shard& shard = shards_[key[sizeof(std::size_t)] % kShards];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.seen.try_emplace(key, now);
  if (inserted) return true;
  // An entry older than the lifetime counts as new: its time is refreshed and the key accepted,
  // even when sweep has not yet run.
  if (now - it->second >= ttl_) {
    it->second = now;
    return true;
  }
  return false;
}

void ReplayCache::sweep(Clock::time_point now) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.seen, [&](const auto& entry) { return now - entry.second >= ttl_; });
  }
}

std::size_t ReplayCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.seen.size();
  }
  return n;
}

}  // namespace vestral::wire
