/*
 * Derives HKDF-SHA256 keys for several users under one salt, building SHA-256 blocks by hand.
 * SaltKeys absorbs the salt's HMAC pad blocks once, and each derive resumes from those two
 * midstates. deriveLanes runs up to eight users side by side through extract and expand. compress
 * dispatches every step to an interleaved SHA-instruction path when the CPU has one, or to
 * OpenSSL's block function per lane. encryptBlock encrypts one AES-256 block with AES instructions
 * or with OpenSSL ECB. Failures of the OpenSSL setup or calls are fatal.
 */
#include "wire/salt_keys.hpp"

#include <algorithm>
#include <cstring>

// The raw block function is OpenSSL's only way to resume SHA-256 from a saved midstate; it is
// deprecated but kept, and used here where the SHA instructions are missing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/error.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86-64. Even then, each hardware path is still chosen at run time by cpu().
#define VESTRAL_X86_CRYPTO 1
#endif

namespace vestral::wire {
namespace {

// A message block as SHA-256 reads it: sixteen big-endian words, already in host order, so a
// digest is fed to the next hash without a round trip through bytes.
using ShaWords = std::array<std::uint32_t, 16>;

// The state every fresh hash starts from here: the salt's pads and each derived key's pads.
constexpr ShaState kShaInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::uint32_t loadBig(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void storeBig(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Pads a block whose first `n` bytes (n < 56) end a message of 64 + n bytes: the 0x80 marker,
// zeros and the length in bits.
void padWords(ShaWords& w, std::size_t n) {
  // Example n=16: word 4 becomes 0x80000000, words 5 to 14 become zero and w[15] is 640, the bit
  // length of 80 bytes. Only the low length word is set; w[14] is already zeroed by the loop.
  const std::size_t word = n / 4;
  const std::uint32_t marker = 0x80000000u >> (8 * (n % 4));
  const std::uint32_t keep = n % 4 == 0 ? 0 : ~(0xffffffffu >> (8 * (n % 4)));
  w[word] = (w[word] & keep) | marker;
  for (std::size_t i = word + 1; i < 15; ++i) w[i] = 0;
  w[15] = static_cast<std::uint32_t>((64 + n) * 8);
}

// Bytes (at most 64) into a block's leading words.
void loadWords(ShaWords& w, ByteView bytes) {
  // Zero-filled, so a short input leaves zero words behind it, as an HMAC key needs.
  std::array<std::uint8_t, 64> b{};
  std::memcpy(b.data(), bytes.data(), bytes.size());
  for (std::size_t i = 0; i < 16; ++i) w[i] = loadBig(b.data() + 4 * i);
}

// OpenSSL's block function takes bytes, so the words are written big-endian and the state passes
// through the context's h words.
void compressPortable(ShaState& s, const ShaWords& w) {
  std::array<std::uint8_t, 64> b{};
  for (std::size_t i = 0; i < 16; ++i) storeBig(w[i], b.data() + 4 * i);
  SHA256_CTX c{};
  std::memcpy(c.h, s.data(), sizeof c.h);
  SHA256_Transform(&c, b.data());
  std::memcpy(s.data(), c.h, sizeof c.h);
}

#ifdef VESTRAL_X86_CRYPTO
struct CpuFeatures {
  bool sha = false;
  bool aes = false;
};
const CpuFeatures& cpu() {
  // Detected once, on first use. Both flags also require SSE4.1, which the target attributes of
  // their paths use.
  static const CpuFeatures kFeatures = [] {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 19)) != 0;
    f.aes = sse41 && (c & (1u << 25)) != 0;
    f.sha = sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
    return f;
  }();
  return kFeatures;
}

// Four are loaded per step with an aligned load, which needs the 16-byte alignment.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// N independent compressions, their rounds interleaved: each round waits on the one before, so
// one lane alone leaves the SHA unit idle most of the time.
template <std::size_t N>
__attribute__((target("sha,sse4.1"))) void compressNi(ShaState* states, const ShaWords* blocks) {
  __m128i abef[N];
  __m128i cdgh[N];
  __m128i savedAbef[N];
  __m128i savedCdgh[N];
  __m128i w[N][4];
  // The SHA instructions keep the state as ABEF and CDGH; the saved copies are added back at the
  // end.
  for (std::size_t l = 0; l < N; ++l) {
    const __m128i dcba = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data())), 0xB1);  // CDAB
    const __m128i efgh = _mm_shuffle_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[l].data() + 4)), 0x1B);
    abef[l] = savedAbef[l] = _mm_alignr_epi8(dcba, efgh, 8);
    cdgh[l] = savedCdgh[l] = _mm_blend_epi16(efgh, dcba, 0xF0);
  }
  // Sixteen steps of four rounds make the 64 rounds. The first four steps load message words;
  // later ones derive four schedule words from the ring of four.
  for (std::size_t j = 0; j < 16; ++j) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * j));
    for (std::size_t l = 0; l < N; ++l) {
      __m128i& wj = w[l][j & 3];  // holds the words of four rounds before until replaced
      if (j < 4) {
        wj = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l].data() + 4 * j));
      } else {
        const __m128i x = _mm_sha256msg1_epu32(wj, w[l][(j - 3) & 3]);
        wj = _mm_sha256msg2_epu32(
            _mm_add_epi32(x, _mm_alignr_epi8(w[l][(j - 1) & 3], w[l][(j - 2) & 3], 4)),
            w[l][(j - 1) & 3]);
      }
      const __m128i m = _mm_add_epi32(wj, k);
      // Each instruction runs two rounds; the shuffle moves the upper two words of m down for the
      // second pair.
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], m);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(m, 0x0E));
    }
  }
  // Adds the saved input state, then shuffles back to a..h order.
  for (std::size_t l = 0; l < N; ++l) {
    const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], savedAbef[l]), 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], savedCdgh[l]), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l].data()),
                     _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[l].data() + 4),
                     _mm_alignr_epi8(dchg, feba, 8));
  }
}

// The shifts make each word the XOR of itself and all lower words, before the assist word is mixed
// in.
__attribute__((target("aes,sse4.1"))) __m128i expandStep(__m128i a, __m128i assist) {
  a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
  a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
  a = _mm_xor_si128(a, _mm_slli_si128(a, 4));
  return _mm_xor_si128(a, assist);
}

template <int Rcon>
__attribute__((target("aes,sse4.1"))) void expandPair(__m128i* k) {
  k[2] = expandStep(k[0], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[1], Rcon), 0xff));
  k[3] = expandStep(k[1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[2], 0), 0xaa));
}

__attribute__((target("aes,sse4.1"))) void encryptBlockNi(const Key& key, const std::uint8_t* in,
                                                        std::uint8_t* out) {
  // All 15 round keys are recomputed on every call.
  __m128i k[15];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  expandPair<0x01>(k);
  expandPair<0x02>(k + 2);
  expandPair<0x04>(k + 4);
  expandPair<0x08>(k + 6);
  expandPair<0x10>(k + 8);
  expandPair<0x20>(k + 10);
  // The last round key needs only the even half of a pair.
  k[14] = expandStep(k[12], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[13], 0x40), 0xff));
  // Whitening with k[0], then 13 rounds and a last round: 14 in all.
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[0]);
  for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(x, k[14]));
}
#endif

// Checks cpu() on every call; without SHA instructions the lanes run one after another.
template <std::size_t N>
void compress(ShaState* states, const ShaWords* blocks) {
#ifdef VESTRAL_X86_CRYPTO
  if (cpu().sha) {
    compressNi<N>(states, blocks);
    return;
  }
#endif
  for (std::size_t l = 0; l < N; ++l) compressPortable(states[l], blocks[l]);
}

// Fetched once: implicit fetches on every call would cost more than the work itself.
struct EcbCipher {
  // Fetched once for the process.
  EcbCipher() : cipher(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)) {
    if (cipher == nullptr) fatal("salt search", Error("aes-256-ecb unavailable"));
  }
  EVP_CIPHER* cipher;
};
struct EcbContext {
  // One per thread, via the thread_local in encryptBlock.
  EcbContext() : ctx(EVP_CIPHER_CTX_new()) {
    if (ctx == nullptr) fatal("salt search", Error("out of memory for a cipher context"));
  }
  ~EcbContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

// HKDF keys of up to N users side by side; spare lanes repeat the last user.
template <std::size_t N>
void deriveLanes(const ShaState& inner, const ShaState& outer,
                 std::span<const auth::UUID* const> users, std::string_view info,
                 std::span<Key> out) {
  const std::size_t n = users.size();
  std::array<ShaState, N> state{};
  std::array<ShaWords, N> block{};
  // Extract: HMAC(salt, uuid).
  for (std::size_t l = 0; l < N; ++l) {
    // users holds at least one entry, because derive returns on empty.
    const std::uint8_t* uuid = users[std::min(l, n - 1)]->bytes.data();
    for (std::size_t i = 0; i < 4; ++i) block[l][i] = loadBig(uuid + 4 * i);
    // The inner message is the 64-byte pad block plus the 16-byte uuid: 80 bytes.
    padWords(block[l], 16);
    state[l] = inner;
  }
  // One compression finishes the inner hash, since inner already absorbed the pad block.
  compress<N>(state.data(), block.data());
  // From here on every block is a digest of 32 bytes, or the info; the padding stays put.
  for (std::size_t l = 0; l < N; ++l) {
    // Padding goes first because padWords writes from word 8 on. Word 15 becomes 768, for 96
    // bytes.
    padWords(block[l], 32);
    std::copy(state[l].begin(), state[l].end(), block[l].begin());
    state[l] = outer;
  }
  // state now holds each lane's prk.
  compress<N>(state.data(), block.data());
  // Expand: HMAC(prk, info || 1), its key pads first.
  std::array<ShaState, 2 * N> pads{};
  std::array<ShaWords, 2 * N> padBlocks{};
  for (std::size_t l = 0; l < N; ++l) {
    for (std::size_t i = 0; i < 16; ++i) {
      // The prk is a 32-byte key, zero-extended to the 64-byte block.
      const std::uint32_t k = i < 8 ? state[l][i] : 0;
      padBlocks[l][i] = k ^ 0x36363636u;
      padBlocks[N + l][i] = k ^ 0x5c5c5c5cu;
    }
    pads[l] = pads[N + l] = kShaInitial;
  }
  // All 2N pad blocks in one batch: inner pads in the first N lanes, outer pads in the last N.
  compress<2 * N>(pads.data(), padBlocks.data());
  // info plus the counter byte must fit one padded block, so info can be at most 54 bytes.
  std::array<std::uint8_t, 55> message{};
  std::copy(info.begin(), info.end(), message.begin());
  message[info.size()] = 1;
  ShaWords infoBlock{};
  loadWords(infoBlock, ByteView(message).first(info.size() + 1));
  padWords(infoBlock, info.size() + 1);
  std::array<ShaWords, N> infoBlocks;
  infoBlocks.fill(infoBlock);
  compress<N>(pads.data(), infoBlocks.data());
  for (std::size_t l = 0; l < N; ++l)
    std::copy(pads[l].begin(), pads[l].end(), block[l].begin());
  // The outer hash over the inner digest reuses block, whose 96-byte padding still fits.
  compress<N>(pads.data() + N, block.data());
  // Only the n real lanes are written; out must hold at least n keys.
  for (std::size_t l = 0; l < n; ++l) {
    for (std::size_t i = 0; i < 8; ++i) storeBig(pads[N + l][i], out[l].data() + 4 * i);
  }
}

}  // namespace

SaltKeys::SaltKeys(ByteView salt) {
  // HMAC hashes a key longer than its block.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hashed{};
  // A salt longer than 64 bytes is replaced by its 32-byte digest. A shorter one is zero-padded by
  // loadWords.
  if (salt.size() > 64) salt = ByteView(SHA256(salt.data(), salt.size(), hashed.data()), 32);
  ShaWords ipad{};
  loadWords(ipad, salt);
  ShaWords opad = ipad;
  for (std::size_t i = 0; i < 16; ++i) {
    ipad[i] ^= 0x36363636u;
    opad[i] ^= 0x5c5c5c5cu;
  }
  inner_ = kShaInitial;
  outer_ = kShaInitial;
  compress<1>(&inner_, &ipad);
  compress<1>(&outer_, &opad);
}

// Users beyond kLanes get no key, and out is left unchanged for them. Three users run four lanes,
// one of them spare.
void SaltKeys::derive(std::span<const auth::UUID* const> users, std::string_view info,
                      std::span<Key> out) const {
  // As few lanes as the users need: a spare lane costs as much as a used one.
  users = users.first(std::min(users.size(), kLanes));
  // With no users, out is untouched.
  if (users.empty()) return;
  if (users.size() == 1) return deriveLanes<1>(inner_, outer_, users, info, out);
  if (users.size() == 2) return deriveLanes<2>(inner_, outer_, users, info, out);
  if (users.size() <= 4) return deriveLanes<4>(inner_, outer_, users, info, out);
  deriveLanes<8>(inner_, outer_, users, info, out);
}

Key SaltKeys::derive(const auth::UUID& user, std::string_view info) const {
  const auth::UUID* users[] = {&user};
  Key key{};
  derive(users, info, std::span(&key, 1));
  return key;
}

void encryptBlock(const Key& key, const std::uint8_t* in, std::uint8_t* out) {
#ifdef VESTRAL_X86_CRYPTO
  if (cpu().aes) {
    encryptBlockNi(key, in, out);
    return;
  }
#endif
  // On this path the key is set up again on every call, on a per-thread context.
  static const EcbCipher kEcb;
  thread_local EcbContext c;
  int n = 0;
  if (EVP_EncryptInit_ex2(c.ctx, kEcb.cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
      EVP_EncryptUpdate(c.ctx, out, &n, in, 16) != 1) {
    fatal("salt search", Error("aes-256 block failed"));
  }
}

}  // namespace vestral::wire
