#include "wire/server_handshake.hpp"

#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace vestral::wire {
namespace {

constexpr std::size_t kPrefixes = static_cast<std::size_t>(maxInitPad - minInitPad + 1);
// Timestamp, command, address type, the longest address, port and padding length.
constexpr std::size_t kMaxHeader = 14 + 256;
constexpr std::int64_t kPlausibleSkew = 86400;

// Fetched once: implicit fetches on every call would cost more than the work itself.
struct Primitives {
  Primitives()
      : sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        ecb(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)) {
    if (sha256 == nullptr || ecb == nullptr)
      fatal("server handshake", Error("sha256 or aes-256-ecb unavailable"));
  }
  EVP_MD* sha256;
  EVP_CIPHER* ecb;
};
const Primitives& primitives() {
  static const Primitives kPrimitives;
  return kPrimitives;
}

struct Contexts {
  Contexts() : md(EVP_MD_CTX_new()), cipher(EVP_CIPHER_CTX_new()) {}
  ~Contexts() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(cipher);
  }
  EVP_MD_CTX* md;
  EVP_CIPHER_CTX* cipher;
};
Contexts& contexts() {
  thread_local Contexts c;
  return c;
}

void sha256(std::span<const ByteView> parts, std::uint8_t* out) {
  EVP_MD_CTX* md = contexts().md;
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex2(md, primitives().sha256, nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(md, p.data(), p.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(md, out, &n) != 1)
    fatal("server handshake", Error("sha256 failed"));
}

// HMAC-SHA256 over the concatenation of two messages.
void hmacSha256(ByteView key, ByteView m1, ByteView m2, std::uint8_t* out) {
  std::array<std::uint8_t, 32> hashedKey{};
  if (key.size() > 64) {
    const ByteView parts[] = {key};
    sha256(parts, hashedKey.data());
    key = hashedKey;
  }
  std::array<std::uint8_t, 64> ipad{};
  std::array<std::uint8_t, 64> opad{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  std::array<std::uint8_t, 32> inner{};
  const ByteView innerParts[] = {ipad, m1, m2};
  sha256(innerParts, inner.data());
  const ByteView outerParts[] = {opad, inner};
  sha256(outerParts, out);
}

// GCM encrypts with a counter stream (the nonce, then a 32-bit counter from 2), so the start of
// the plaintext can be read before the whole packet and its tag are there. Nothing read this way
// is trusted until the tag checks.
bool peekPlaintext(const Key& key, ByteView nonce, ByteView ciphertext,
                   std::span<std::uint8_t> out) {
  const std::size_t blocks = (out.size() + 15) / 16;
  std::array<std::uint8_t, (14 + 256 + 15) / 16 * 16> counters{};
  std::array<std::uint8_t, counters.size()> stream{};
  for (std::size_t b = 0; b < blocks; ++b) {
    std::memcpy(counters.data() + 16 * b, nonce.data(), nonceLen);
    const auto ctr = static_cast<std::uint32_t>(b + 2);
    counters[16 * b + 12] = static_cast<std::uint8_t>(ctr >> 24);
    counters[16 * b + 13] = static_cast<std::uint8_t>(ctr >> 16);
    counters[16 * b + 14] = static_cast<std::uint8_t>(ctr >> 8);
    counters[16 * b + 15] = static_cast<std::uint8_t>(ctr);
  }
  EVP_CIPHER_CTX* c = contexts().cipher;
  int n = 0;
  if (EVP_EncryptInit_ex2(c, primitives().ecb, key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1 ||
      EVP_EncryptUpdate(c, stream.data(), &n, counters.data(), static_cast<int>(16 * blocks)) !=
          1) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = ciphertext[i] ^ stream[i];
  return true;
}

// Address length inside the plaintext for an address type, reading the name length when needed.
// No value: more plaintext is needed.
std::optional<std::size_t> addressLen(std::uint8_t addrType, ByteReader r) {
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

Key deriveKeyFast(const auth::UUID& uuid, ByteView salt, std::string_view info) {
  // HKDF with one output block: extract with the salt as key, expand with info and counter 1.
  std::array<std::uint8_t, 32> prk{};
  hmacSha256(salt, uuid.bytes, {}, prk.data());
  const std::uint8_t one = 1;
  Key key{};
  hmacSha256(prk, asBytes(info), ByteView(&one, 1), key.data());
  return key;
}

HandshakeDecoder::Candidate& HandshakeDecoder::candidate(std::size_t prefix, std::size_t user) {
  if (candidates_.empty()) candidates_.resize(kPrefixes * users_->size());
  return candidates_[(prefix - static_cast<std::size_t>(minInitPad)) * users_->size() + user];
}

void HandshakeDecoder::examine(Candidate& c, ByteView buffered, std::size_t prefix,
                               std::size_t user, std::int64_t now) {
  const ByteView salt = buffered.subspan(prefix, saltLen);
  const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
  const ByteView sealed = buffered.subspan(prefix + saltLen + nonceLen);
  if (!c.plausible) {
    if (!c.keyed) {
      c.key = deriveKeyFast((*users_)[user], salt, kHandshakeLabel);
      c.keyed = true;
    }
    std::array<std::uint8_t, kMaxHeader> header{};
    const auto plain = std::span(header).first(std::min(kMaxHeader, sealed.size()));
    if (!peekPlaintext(c.key, nonce, sealed, plain)) {
      c.tried = true;
      return;
    }
    ByteReader r(plain);
    std::uint64_t ts = 0;
    std::uint8_t addrType = 0;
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
    if (!r.skip(*addrLen + 2) || !r.u16(padLen)) return;
    if (padLen < minPadding || padLen > maxPadding) {
      c.tried = true;
      return;
    }
    c.plausible = true;
    c.total = prefix + saltLen + nonceLen + 14 + *addrLen + padLen + gcmTagLen;
  }
}

HandshakeDecoder::Outcome HandshakeDecoder::decode(ByteView buffered, std::int64_t now) {
  Outcome out;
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
      if (!c.plausible || c.total > buffered.size()) {
        undecided = true;
        continue;
      }
      const ByteView nonce = buffered.subspan(prefix + saltLen, nonceLen);
      const std::size_t start = prefix + saltLen + nonceLen;
      auto plain = openAes256Gcm(c.key, nonce, buffered.subspan(start, c.total - start));
      c.tried = true;
      if (!plain) continue;
      auto payload = parsePlaintext(*plain);
      if (!payload) continue;

      AcceptedHandshake& a = out.accepted;
      a.user = user;
      a.payload = std::move(*payload);
      a.salt.assign(buffered.begin() + static_cast<std::ptrdiff_t>(prefix),
                    buffered.begin() + static_cast<std::ptrdiff_t>(prefix + saltLen));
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
  Shard& shard = shards_[key[sizeof(std::size_t)] % kShards];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.seen.try_emplace(key, now);
  if (inserted) return true;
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
