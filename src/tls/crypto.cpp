/*
 * Supplies the TLS 1.3 cryptography over OpenSSL 3: cipher suite lookup, HMAC, HKDF extract and
 * expand-label for the key schedule, the transcript hash, and AEAD record sealing and opening.
 * findSuite yields the SuiteInfo that the other pieces take their digest, cipher and key size
 * from. RecordCipher::setKey derives a key and IV from a traffic secret through hkdfExpandLabel,
 * which is built on hmac. Each successful seal, sealFrom or open consumes one sequence number. The
 * transcript buffers messages until select picks its digest, and select must run before current or
 * restartWithMessageHash.
 */
#include "tls/crypto.hpp"

#include <array>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace vestral::tls {
namespace {

// A failed fetch returns null, and findSuite then treats that suite as unknown.
const EVP_CIPHER* fetchCipher(const char* name) {
  // Fetched once: implicit fetches per record would cost a lookup each time.
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The one-shot HMAC() looks the algorithms up by name on every call, which costs more than the
// MAC itself for the short inputs of a key schedule; a context per thread and digest skips that.
EVP_MAC_CTX* hmacContext(const EVP_MD* md) {
  // Fetched once per process. If the fetch fails, no context can be made and every hmac call
  // aborts.
  static EVP_MAC* const kMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Four slots per thread, each keyed by digest. They fill in order, so once all four hold other
  // digests the loop ends at the null return.
  thread_local std::array<std::pair<const EVP_MD*, MacCtxPtr>, 4> contexts;
  for (auto& [digest, ctx] : contexts) {
    if (digest == md) return ctx.get();
    // The first empty slot is claimed for this digest; no slot after it has been filled yet.
    if (digest != nullptr) continue;
    MacCtxPtr fresh(kMac ? EVP_MAC_CTX_new(kMac) : nullptr);
    char name[64] = {};
    // The digest name is copied into a writable buffer because the UTF-8 parameter takes a
    // non-const char pointer. A length of 0 lets OpenSSL measure the string.
    std::snprintf(name, sizeof name, "%s", EVP_MD_get0_name(md));
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                                 OSSL_PARAM_construct_end()};
    // On failure the slot stays empty, so a later call tries again.
    if (!fresh || EVP_MAC_CTX_set_params(fresh.get(), params) != 1) return nullptr;
    digest = md;
    ctx = std::move(fresh);
    return ctx.get();
  }
  return nullptr;
}

}  // namespace

const SuiteInfo* findSuite(std::uint16_t id) {
  // Each entry holds the key size, then the hash size. AES-128-GCM uses a 16-byte key with a
  // 32-byte SHA-256 hash.
  static const std::array<SuiteInfo, 3> kSuites = {
      SuiteInfo{kAes128GcmSha256, EVP_sha256(), fetchCipher("AES-128-GCM"), 16, 32},
      SuiteInfo{kAes256GcmSha384, EVP_sha384(), fetchCipher("AES-256-GCM"), 32, 48},
      SuiteInfo{kChaCha20Poly1305Sha256, EVP_sha256(), fetchCipher("ChaCha20-Poly1305"), 32, 32},
  };
  for (const auto& s : kSuites) {
    // A suite whose cipher could not be fetched is reported as unsupported rather than returned
    // with a null cipher.
    if (s.id == id) return s.aead ? &s : nullptr;
  }
  return nullptr;
}

void hmac(const EVP_MD* md, ByteView key, ByteView data, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> buf{};
  std::size_t n = 0;
  // A null key would keep the previous call's key, so an empty one still gets a real pointer.
  static constexpr std::uint8_t kEmptyKey[1] = {0};
  EVP_MAC_CTX* ctx = hmacContext(md);
  if (!ctx || EVP_MAC_init(ctx, key.empty() ? kEmptyKey : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, buf.data(), &n, buf.size()) != 1) {
    // Only a broken libcrypto gets here; a wrong MAC would silently break the key schedule.
    std::fprintf(stderr, "vestral: HMAC failed (OpenSSL error %lu)\n", ERR_get_error());
    std::abort();
  }
  // The MAC is truncated to the output span. A 20-byte span given a 48-byte SHA-384 MAC keeps only
  // the first 20 bytes.
  std::memcpy(out.data(), buf.data(), std::min<std::size_t>(n, out.size()));
}

void hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, kMaxHashBytes> zeros{};
  // An empty salt becomes hash-length zeros, for example 32 zero bytes under SHA-256.
  if (salt.empty()) salt = ByteView(zeros.data(), static_cast<std::size_t>(EVP_MD_get_size(md)));
  hmac(md, salt, ikm, out);
}

void hkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context,
                     std::span<std::uint8_t> out) {
  // HkdfLabel: u16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255 + kMaxHashBytes + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  std::memcpy(&info[n], "tls13 ", 6);
  n += 6;
  std::memcpy(&info[n], label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(&info[n], context.data(), context.size());
  n += context.size();

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) | info | i).
  const auto hashBytes = static_cast<std::size_t>(EVP_MD_get_size(md));
  std::array<std::uint8_t, kMaxHashBytes + sizeof(info)> block{};
  std::array<std::uint8_t, kMaxHashBytes> t{};
  std::size_t tLen = 0;
  std::size_t done = 0;
  // Each round yields one hash length. A 48-byte output under SHA-256 takes two rounds: 32 bytes,
  // then 16.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    std::size_t m = 0;
    // On the first round tLen is 0, so T(0) is empty.
    std::memcpy(&block[m], t.data(), tLen);
    m += tLen;
    std::memcpy(&block[m], info.data(), n);
    m += n;
    block[m++] = i;
    hmac(md, secret, ByteView(block.data(), m), t);
    tLen = hashBytes;
    const std::size_t take = std::min(hashBytes, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
}

// Before select, the digest is not yet known, so messages are kept in pending_ and replayed into
// the digest once it is chosen.
void TranscriptHash::add(ByteView message) {
  if (ctx_) {
    EVP_DigestUpdate(ctx_.get(), message.data(), message.size());
  } else {
    pending_.insert(pending_.end(), message.begin(), message.end());
  }
}

void TranscriptHash::select(const EVP_MD* md) {
  md_ = md;
  ctx_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  EVP_DigestUpdate(ctx_.get(), pending_.data(), pending_.size());
  pending_.clear();
  // Frees the buffer, since later messages go straight into the digest.
  pending_.shrink_to_fit();
}

// Replaces the transcript with the synthetic message_hash message used after a HelloRetryRequest.
// It consists of type 254, a 3-byte length and the hash of everything so far. The length always
// fits in the last byte.
void TranscriptHash::restartWithMessageHash() {
  std::array<std::uint8_t, kMaxHashBytes> h{};
  const std::size_t n = current(h);
  EVP_DigestInit_ex(ctx_.get(), md_, nullptr);
  const std::uint8_t header[4] = {254, 0, 0, static_cast<std::uint8_t>(n)};
  EVP_DigestUpdate(ctx_.get(), header, sizeof header);
  EVP_DigestUpdate(ctx_.get(), h.data(), n);
}

// Finalizes a copy, so the running hash keeps accepting messages.
std::size_t TranscriptHash::current(std::span<std::uint8_t, kMaxHashBytes> out) const {
  MdCtxPtr copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &n);
  return n;
}

std::size_t TranscriptHash::size() const { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }

// The 32-byte buffer fits the largest key, and only keyBytes of it are filled. The context is
// created once and rekeyed afterwards. The sequence restarts at 0 because each new key starts its
// own count.
void RecordCipher::setKey(const SuiteInfo& suite, ByteView trafficSecret) {
  std::array<std::uint8_t, 32> key{};
  hkdfExpandLabel(suite.md, trafficSecret, "key", {}, std::span(key.data(), suite.keyBytes));
  hkdfExpandLabel(suite.md, trafficSecret, "iv", {}, iv_);
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  // Passing -1 leaves the direction unset here; seal and open choose it on each call, together
  // with the nonce.
  EVP_CipherInit_ex(ctx_.get(), suite.aead, nullptr, key.data(), nullptr, -1);
  OPENSSL_cleanse(key.data(), key.size());
  seq_ = 0;
}

void RecordCipher::nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  // The sequence number is XORed big-endian into the last 8 bytes of the IV. Sequence 1 flips the
  // lowest bit of byte 11.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

// Encrypts in place and writes the tag separately. The sequence number advances only when every
// step succeeds.
bool RecordCipher::seal(ByteView aad, std::span<std::uint8_t> data, std::span<std::uint8_t, kTagBytes> tag) {
  std::uint8_t n[12];
  nonce(n);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, n, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), data.data(), &outl, data.data(), static_cast<int>(data.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_.get(), data.data() + outl, &outl) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag.data()) != 1) return false;
  ++seq_;
  return true;
}

// Writes n bytes from the cursor followed by the inner content type, so out receives n+1
// ciphertext bytes with no padding.
bool RecordCipher::sealFrom(ByteView aad, GatherCursor& src, std::size_t n, std::uint8_t innerType,
                            std::span<std::uint8_t> out, std::span<std::uint8_t, kTagBytes> tag) {
  std::uint8_t nv[12];
  nonce(nv);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nv, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // Straight from the pieces into the record: no plaintext copy of the record is made.
  std::size_t at = 0;
  bool ok = true;
  // Once one run fails, ok stays false and later runs are not encrypted, although the cursor still
  // advances past them.
  src.take(n, [&](ByteView run) {
    ok = ok && EVP_CipherUpdate(ctx_.get(), out.data() + at, &outl, run.data(), static_cast<int>(run.size())) == 1;
    at += static_cast<std::size_t>(outl);
  });
  if (!ok) return false;
  if (EVP_CipherUpdate(ctx_.get(), out.data() + at, &outl, &innerType, 1) != 1) return false;
  at += static_cast<std::size_t>(outl);
  if (EVP_CipherFinal_ex(ctx_.get(), out.data() + at, &outl) != 1) return false;
  // Checks that exactly n+1 bytes came out, so the record length the caller framed is right.
  if (at + static_cast<std::size_t>(outl) != n + 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, tag.data()) != 1) return false;
  ++seq_;
  return true;
}

bool RecordCipher::open(ByteView aad, ByteView data, std::uint8_t* out, std::span<const std::uint8_t, kTagBytes> tag) {
  std::uint8_t n[12];
  nonce(n);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, n, 0) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_CipherUpdate(ctx_.get(), out, &outl, data.data(), static_cast<int>(data.size())) != 1) return false;
  // The expected tag must be set before the final step, which verifies it. A mismatch returns
  // false and leaves the sequence number unchanged.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx_.get(), out + outl, &outl) != 1) return false;
  ++seq_;
  return true;
}

}  // namespace vestral::tls
