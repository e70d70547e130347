#include "wire/handshake.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <tuple>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vestral::wire {
namespace {

Error opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error(text.data());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC_CTX* newHmacSha256Template() {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx.release();
}

// Looking algorithms up by name costs more than a handshake's own crypto, so they are resolved
// once per process. The HMAC template already carries its digest; each MAC works on a copy, which
// leaves the shared template only read and so safe across threads. Both live as long as the
// process: a thread still finishing a handshake at exit may use them.
struct Algorithms {
  const EVP_CIPHER* gcm;
  const EVP_MAC_CTX* hmac;
};

const Algorithms& algorithms() {
  static const Algorithms kAlgorithms{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                                      newHmacSha256Template()};
  return kAlgorithms;
}

constexpr std::size_t kSha256Len = 32;

// HMAC-SHA256 keyed with `key` over the concatenation of `parts`; false when the library fails.
bool hmacSha256(ByteView key, std::initializer_list<ByteView> parts,
                std::span<std::uint8_t, kSha256Len> out) {
  const EVP_MAC_CTX* base = algorithms().hmac;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(base ? EVP_MAC_CTX_dup(base) : nullptr);
  // A null key means "keep the current one", which a fresh copy lacks; an empty key is a real one.
  static constexpr std::uint8_t kEmptyKey[1] = {0};
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? kEmptyKey : key.data(), key.size(), nullptr) != 1) {
    return false;
  }
  for (ByteView part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  std::size_t n = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1 && n == out.size();
}

// Sets up an AES-256-GCM context for `encrypt`, with the two failure texts the handshake reports.
Result<std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>> gcmContext(const Key& key, ByteView nonce,
                                                                  bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* gcm = algorithms().gcm;
  if (!ctx || gcm == nullptr ||
      EVP_CipherInit_ex(ctx.get(), gcm, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
    return unexpected(wrapf(opensslError("cannot create cipher"), "aes cipher"));
  }
  if (nonce.size() != nonceLen ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return unexpected(wrapf(opensslError("invalid nonce size"), "gcm"));
  }
  return ctx;
}

}  // namespace

Result<Key> deriveKey(const auth::UUID& uuid, ByteView salt, std::string_view info) {
  // HKDF-SHA256 with one output block: PRK = HMAC(salt, uuid), key = HMAC(PRK, info || 1). An
  // empty salt keys HMAC with zeros, exactly as HKDF's default salt of one hash length does.
  static_assert(std::tuple_size_v<Key> == kSha256Len);
  std::array<std::uint8_t, kSha256Len> prk{};
  static constexpr std::uint8_t kFirstBlock[1] = {1};
  Key key{};
  const bool ok = hmacSha256(salt, {ByteView(uuid.bytes)}, prk) &&
                  hmacSha256(prk, {asBytes(info), ByteView(kFirstBlock)}, key);
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!ok) return unexpected(wrapf(opensslError("hkdf failed"), "hkdf derive"));
  return key;
}

ResponseHash ComputeResponseHash(const auth::UUID& uuid, ByteView salt) {
  static_assert(std::tuple_size_v<ResponseHash> == kSha256Len);
  ResponseHash out{};
  // Only an exhausted or broken crypto library fails here; there is no answer to give instead.
  if (!hmacSha256(uuid.bytes, {salt, asBytes(kResponseLabel)}, out)) {
    fatal("hmac-sha256", opensslError("hmac failed"));
  }
  return out;
}

Result<Bytes> sealAes256Gcm(const Key& key, ByteView nonce, ByteView plaintext) {
  auto ctx = gcmContext(key, nonce, true);
  if (!ctx) return unexpected(ctx.error());
  Bytes out(plaintext.size() + gcmTagLen);
  int n = 0;
  int tail = 0;
  if (EVP_EncryptUpdate(ctx->get(), out.data(), &n, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, gcmTagLen,
                          out.data() + plaintext.size()) != 1) {
    return unexpected(wrapf(opensslError("seal failed"), "gcm"));
  }
  return out;
}

Result<Bytes> openAes256Gcm(const Key& key, ByteView nonce, ByteView sealed) {
  if (sealed.size() < gcmTagLen) return unexpected(Error("gcm: message authentication failed"));
  auto ctx = gcmContext(key, nonce, false);
  if (!ctx) return unexpected(ctx.error());
  const std::size_t textLen = sealed.size() - gcmTagLen;
  Bytes out(textLen);
  int n = 0;
  int tail = 0;
  std::array<std::uint8_t, gcmTagLen> tag{};
  std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(textLen), gcmTagLen, tag.begin());
  if (EVP_DecryptUpdate(ctx->get(), out.data(), &n, sealed.data(), static_cast<int>(textLen)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, gcmTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), out.data() + n, &tail) != 1) {
    ERR_clear_error();
    return unexpected(Error("gcm: message authentication failed"));
  }
  return out;
}

Result<EncodedHandshake> EncodeHandshake(const auth::UUID& uuid, const HandshakePayload& payload,
                                         RandomSource& rng) {
  // A length byte cannot describe a longer name; the server would misread the rest.
  if (payload.AddrType == kAddrDomain && payload.Addr.size() > 255) {
    return unexpected(errorf("domain name too long: {} bytes", payload.Addr.size()));
  }

  const int prefixLen = randomInt(minInitPad, maxInitPad, rng);
  Bytes packet(static_cast<std::size_t>(prefixLen) + saltLen + nonceLen);
  if (auto st = fillRandom(rng, packet); !st) return unexpected(st.error());
  const ByteView salt = ByteView(packet).subspan(static_cast<std::size_t>(prefixLen), saltLen);
  const ByteView nonce =
      ByteView(packet).subspan(static_cast<std::size_t>(prefixLen) + saltLen, nonceLen);

  const int padLen = randomInt(minPadding, maxPadding, rng);
  Bytes padding(static_cast<std::size_t>(padLen));
  if (auto st = fillRandom(rng, padding); !st) return unexpected(st.error());

  Bytes plaintext;
  plaintext.reserve(14 + 1 + payload.Addr.size() + padding.size());
  ByteWriter w(plaintext);
  w.u64(static_cast<std::uint64_t>(payload.Timestamp));
  w.u8(payload.Command);
  w.u8(payload.AddrType);
  switch (payload.AddrType) {
    case kAddrIPv4:
    case kAddrIPv6:
      w.bytes(payload.Addr);
      break;
    case kAddrDomain:
      w.u8(static_cast<std::uint8_t>(payload.Addr.size()));
      w.bytes(payload.Addr);
      break;
    default:
      break;
  }
  w.u16(payload.Port);
  w.u16(static_cast<std::uint16_t>(padLen));
  w.bytes(padding);

  auto key = deriveKey(uuid, salt, kHandshakeLabel);
  if (!key) return unexpected(key.error());
  auto sealed = sealAes256Gcm(*key, nonce, plaintext);
  if (!sealed) return unexpected(sealed.error());

  EncodedHandshake out;
  out.salt.assign(salt.begin(), salt.end());
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  out.packet = std::move(packet);
  return out;
}

}  // namespace vestral::wire
