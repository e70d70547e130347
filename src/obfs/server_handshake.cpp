/*
 * Recognises a client's first bytes as a sealed handshake from one of the configured users, and
 * remembers seen handshakes so repeats can be refused. The decoder tries every allowed length of
 * leading padding against every user. For each pair it derives a key from the salt at that offset
 * and decrypts only the header, without the tag, to drop wrong guesses early and to learn the
 * packet's full length. Once that many bytes have arrived, it opens and parses the whole packet.
 * Verdicts per pair are kept between calls, and the replay cache keeps time-stamped keys in
 * shards, each with its own mutex.
 */
#include "obfs/server_handshake.hpp"

#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vestral::obfs {
namespace {

// Number of padding offsets tried, one row of the candidate table each; limits of 2 and 5, for
// instance, would give 4 rows.
constexpr std::size_t kPrefixes = static_cast<std::size_t>(maxInitPad - minInitPad + 1);
// Timestamp, command, address type, the longest address, port and padding length.
constexpr std::size_t kMaxHeader = 14 + 256;
// Seconds, used only for the early guess in examine; the timestamp of an accepted packet is held
// to replayWindow in decode instead.
constexpr std::int64_t kPlausibleSkew = 86400;

// Deleter so the thread-local cipher context is released when its thread ends.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// GCM encrypts with a counter stream, so the start of the plaintext can be read before the
// whole packet (and its tag) is there. Nothing read this way is trusted until the tag checks.
bool peekPlaintext(const Key& key, ByteView nonce, ByteView ciphertext, std::span<std::uint8_t> out) {
  // One context per thread, reinitialised on every call, so decoders on different threads never
  // share it; if creation failed it stays null and every peek on that thread fails.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // The caller keeps out no longer than the ciphertext, which examine ensures by taking the
  // smaller of kMaxHeader and the sealed size.
  int n = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceLen), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(out.size())) == 1 &&
         static_cast<std::size_t>(n) == out.size();
}

// Address length inside the plaintext for an address type, reading the name length when needed.
// No value: more plaintext is needed.
std::optional<std::size_t> addressLen(std::uint8_t addrType, ByteReader r) {
  // r is a copy, so reading the name length here leaves the caller's reader where it was; the
  // result counts that length byte, so a 10-byte name gives 11, and an unknown type gives 0.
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

// Parses the plaintext only after authentication: timestamp, command, address type, the address as
// that type requires, then port. The padding length and padding after the port are not read, and
// an unknown address type yields an empty address rather than an error.
Result<HandshakePayload> parsePlaintext(ByteView plain) {
  ByteReader r(plain);
  HandshakePayload p;
  std::uint64_t ts = 0;
  if (!r.u64(ts) || !r.u8(p.Command) || !r.u8(p.AddrType)) return unexpected(Error("short plaintext"));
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

// Extracts a pseudorandom key with HMAC-SHA256 keyed by the salt over the uuid, then expands one
// block as HMAC(prk, info followed by byte 1), which yields exactly the 32 key bytes; info must be
// at most 63 bytes to fit msg with that counter byte.
Key deriveKeyFast(const UuidBytes& uuid, ByteView salt, std::string_view info) {
  std::array<std::uint8_t, 32> prk{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), uuid.data(), uuid.size(), prk.data(), &len);
  std::array<std::uint8_t, 64> msg{};
  std::memcpy(msg.data(), info.data(), info.size());
  msg[info.size()] = 1;
  Key key{};
  HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), msg.data(), info.size() + 1, key.data(), &len);
  return key;
}

// The table is sized on first use, with rows by padding offset and columns by user: with 3 users,
// offset minInitPad + 2 and user 1 land in slot 2 * 3 + 1 = 7. Its size is fixed then, so the user
// list must keep its length.
HandshakeDecoder::Candidate& HandshakeDecoder::candidate(std::size_t prefix, std::size_t user) {
  if (candidates_.empty()) candidates_.resize(kPrefixes * users_->size());
  return candidates_[(prefix - static_cast<std::size_t>(minInitPad)) * users_->size() + user];
}

// Moves one candidate towards a verdict: tried rules it out, plausible with total means the full
// packet length is known, and returning with neither set means more bytes are needed. The key is
// derived once and reused on later calls, so the buffer must keep the same leading bytes.
void HandshakeDecoder::examine(Candidate& c, ByteView buffered, std::size_t prefix, std::size_t user,
                               std::int64_t now) {
  const ByteView salt = buffered.subspan(prefix, saltLen);
  const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
  const ByteView sealed = buffered.subspan(prefix + saltLen + nonceLen);
  if (!c.plausible) {
    if (!c.keyed) {
      c.key = deriveKeyFast((*users_)[user], salt, handshakeLabel);
      c.keyed = true;
    }
    std::array<std::uint8_t, kMaxHeader> header{};
    const auto plain = std::span(header).first(std::min(kMaxHeader, sealed.size()));
    // A failed peek can only mean an unusable key or context, so the pair is dropped for good.
    if (!peekPlaintext(c.key, nonce, sealed, plain)) {
      c.tried = true;
      return;
    }
    ByteReader r(plain);
    std::uint64_t ts = 0;
    std::uint8_t addrType = 0;
    // Too few bytes for the fixed fields yet: leave the candidate open and wait.
    if (!r.u64(ts) || !r.skip(1) || !r.u8(addrType)) return;
    // A wrong key gives a random timestamp; one within a day of ours is as good as proof of the
    // right key, and spares waiting for bytes that a random header asks for.
    const std::int64_t skew = now - static_cast<std::int64_t>(ts);
    if (skew > kPlausibleSkew || skew < -kPlausibleSkew) {
      c.tried = true;
      return;
    }
    const auto addrLen = addressLen(addrType, r);
    if (!addrLen) return;
    std::uint16_t padLen = 0;
    // Skips the address and the 2 port bytes to reach the padding length.
    if (!r.skip(*addrLen + 2) || !r.u16(padLen)) return;
    // A padding length outside the allowed range means the key was wrong.
    if (padLen < minPadding || padLen > maxPadding) {
      c.tried = true;
      return;
    }
    c.plausible = true;
    // For example, offset p with an IPv4 address and 100 padding bytes gives p + saltLen +
    // nonceLen + 14 + 4 + 100 + gcmTagLen.
    c.total = prefix + saltLen + nonceLen + 14 + *addrLen + padLen + gcmTagLen;
  }
}

// Offsets are tried in rising order and users in list order, and the first pair whose packet opens
// and parses decides. The result is the default outcome while undecided, kAccepted with the user
// and the bytes consumed, or kRejected with a reason.
HandshakeDecoder::Outcome HandshakeDecoder::decode(ByteView buffered, std::int64_t now) {
  Outcome out;
  // With no users nothing could ever match, so waiting for more bytes is pointless.
  if (users_->empty()) {
    out.state = State::kRejected;
    out.reason = "no users configured";
    return out;
  }
  bool undecided = false;
  for (std::size_t prefix = minInitPad; prefix <= static_cast<std::size_t>(maxInitPad); ++prefix) {
    // The first cipher block must be there before anything can be told about this offset.
    if (buffered.size() < prefix + saltLen + nonceLen + 16) {
      undecided = true;
      continue;
    }
    for (std::size_t user = 0; user < users_->size(); ++user) {
      Candidate& c = candidate(prefix, user);
      if (c.tried) continue;
      examine(c, buffered, prefix, user, now);
      if (c.tried) continue;
      // A plausible header whose packet has not fully arrived keeps the decoder waiting.
      if (!c.plausible || c.total > buffered.size()) {
        undecided = true;
        continue;
      }
      const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
      const std::size_t start = prefix + saltLen + nonceLen;
      auto plain = openAes256Gcm(c.key, nonce, buffered.subspan(start, c.total - start));
      // After a full open this pair is finished either way: a failed open or parse means it was
      // the wrong guess.
      c.tried = true;
      if (!plain) continue;
      auto payload = parsePlaintext(*plain);
      if (!payload) continue;

      // The accepted details are filled in even when the timestamp check below rejects, so the
      // outcome still names the user and the length consumed.
      AcceptedHandshake& a = out.accepted;
      a.user = user;
      a.payload = std::move(*payload);
      a.salt.assign(buffered.begin() + static_cast<std::ptrdiff_t>(prefix),
                    buffered.begin() + static_cast<std::ptrdiff_t>(prefix + saltLen));
      // The replay key is the first replayCacheKeyLen bytes starting at the salt.
      std::memcpy(a.replayKey.data(), buffered.data() + prefix, replayCacheKeyLen);
      a.consumed = c.total;
      const std::int64_t skew = now - a.payload.Timestamp;
      const auto window = static_cast<std::int64_t>(replayWindow.count());
      if (skew > window || skew < -window) {
        out.state = State::kRejected;
        out.reason = fmt::format("timestamp outside the window (user #{}, skew {} s)", user, skew);
        return out;
      }
      out.state = State::kAccepted;
      return out;
    }
  }
  // Wait only while some offset or candidate is still open and the buffer is below
  // maxHandshakeLen; otherwise every pair has been ruled out or the limit has been reached.
  if (undecided && buffered.size() < maxHandshakeLen) return out;
  out.state = State::kRejected;
  out.reason = fmt::format("no user matched ({} bytes)", buffered.size());
  return out;
}

std::size_t ReplayCache::KeyHash::operator()(const ReplayKey& k) const {
  // Salt and nonce are random: their first bytes already spread well.
  std::size_t h = 0;
  // Uses the first sizeof(std::size_t) key bytes as they lie in memory.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool ReplayCache::checkAndInsert(const ReplayKey& key, Clock::time_point now) {
  // The shard comes from the byte just after those the hash uses, so shard choice and bucket
  // placement draw on different bytes.
  Shard& shard = shards_[key[sizeof(std::size_t)] % kShards];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.seen.try_emplace(key, now);
  if (inserted) return true;
  // A key last seen ttl_ or more ago counts as new and is re-stamped; one seen more recently is a
  // replay and gives false.
  if (now - it->second >= ttl_) {
    it->second = now;
    return true;
  }
  return false;
}

// Drops expired entries one shard at a time, holding a single shard lock at once, so inserts into
// the other shards can go on meanwhile.
void ReplayCache::sweep(Clock::time_point now) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    std::erase_if(shard.seen, [&](const auto& entry) { return now - entry.second >= ttl_; });
  }
}

// Each shard is counted under its own lock in turn, so the total need not match any single moment.
std::size_t ReplayCache::size() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.seen.size();
  }
  return n;
}

}  // namespace vestral::obfs
