/*
 * Verifies server certificate chains against the system root store and briefly remembers the
 * chains that passed. trustStore loads the root store once and reloads it only when the
 * environment variables OpenSSL reads for its default certificate file and directory change.
 * chainKey hashes the raw certificates, the server name and those settings into a cache key.
 * VerifiedChainCache keeps up to 16 verified leaves behind a mutex. SystemTrust::verify tries that
 * cache first and, after a full verification, stores the leaf with a lifetime cut to the soonest
 * certificate expiry.
 */
#include "tls/system_trust.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace vestral::tls {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Loading the system bundle costs milliseconds, so the store is kept and reloaded only when the
// environment points elsewhere.
std::string trustStoreKey() {
  return envOrEmpty(X509_get_default_cert_file_env()) + '\n' + envOrEmpty(X509_get_default_cert_dir_env());
}

// Each call returns its own up-referenced handle, so the caller may free its StorePtr while the
// cache keeps the store. If a reload fails, null is returned and the previously cached store and
// key are left as they were.
StorePtr trustStore() {
  static std::mutex mu;
  static StorePtr cached;
  static std::string cachedKey;
  const std::string key = trustStoreKey();
  std::lock_guard lock(mu);
  if (!cached || key != cachedKey) {
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    ERR_clear_error();  // a missing default file or directory is not an error by itself
    cached = std::move(store);
    cachedKey = key;
  }
  X509_STORE_up_ref(cached.get());
  return StorePtr(cached.get());
}

using ChainKey = std::array<std::uint8_t, 32>;

ChainKey chainKey(std::span<const ByteView> ders, const std::string& serverName) {
  ChainKey key{};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const std::string prefix = trustStoreKey() + '\0' + serverName + '\0';
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size());
  for (ByteView der : ders) {
    // Each certificate is prefixed by its 4-byte big-endian length, so certificates of 3 and 2
    // bytes hash differently from certificates of 2 and 3 bytes with the same concatenated
    // content. The NUL separators in the prefix keep the settings and the server name apart in the
    // same way.
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(der.size() >> 24), static_cast<std::uint8_t>(der.size() >> 16),
                                 static_cast<std::uint8_t>(der.size() >> 8), static_cast<std::uint8_t>(der.size())};
    EVP_DigestUpdate(ctx.get(), len, sizeof len);
    EVP_DigestUpdate(ctx.get(), der.data(), der.size());
  }
  EVP_DigestFinal_ex(ctx.get(), key.data(), nullptr);
  return key;
}

// Few servers per client: a handful of entries, the one closest to expiry evicted first.
class VerifiedChainCache {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::chrono::minutes kLifetime{10};

  X509Ptr find(const ChainKey& key, WallTime now) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      // An entry is dropped when the clock reads earlier than the time it was verified, or at or
      // after its expiry.
      if (now < it->verifiedAt || it->expires <= now) {
        entries_.erase(it);
        return nullptr;
      }
      // Returns a fresh reference to the leaf, and the cache keeps its own.
      X509_up_ref(it->leaf.get());
      return X509Ptr(it->leaf.get());
    }
    return nullptr;
  }

  void insert(const ChainKey& key, X509* leaf, WallTime verifiedAt, WallTime expires) {
    std::lock_guard lock(mu_);
    // There is at most one entry per key, so re-inserting a key replaces the old entry.
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    // At 16 entries, the entry that expires first is evicted to make room.
    if (entries_.size() >= kCapacity) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.expires < b.expires; }));
    }
    X509_up_ref(leaf);
    entries_.push_back(Entry{key, X509Ptr(leaf), verifiedAt, expires});
  }

 private:
  struct Entry {
    ChainKey key;
    X509Ptr leaf;
    WallTime verifiedAt;
    WallTime expires;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

VerifiedChainCache& verifiedChains() {
  static VerifiedChainCache cache;
  return cache;
}

class SystemTrust final : public CertificateVerifier {
 public:
  Result<X509Ptr> verify(std::span<const ByteView> ders, const std::string& serverName, WallTime now) override {
    // A cache hit skips certificate parsing and path building entirely.
    if (X509Ptr leaf = cachedVerifiedLeaf(ders, serverName, now)) return leaf;
    auto chain = parseCertificates(ders);
    if (!chain) return unexpected(chain.error());
    if (chain->empty()) return unexpected(Error("no certificate"));
    StorePtr store = trustStore();
    if (auto v = verifyChain(store.get(), *chain, serverName, now); !v) return unexpected(v.error());
    // Only a chain that passed verifyChain reaches the cache. The leaf is the front of the chain.
    rememberVerifiedChain(ders, serverName, *chain, now);
    return std::move(chain->front());
  }
};

}  // namespace

std::shared_ptr<CertificateVerifier> systemTrust() {
  static const auto kTrust = std::make_shared<SystemTrust>();
  return kTrust;
}

WallClock systemClock() {
  // The returned function reads the system clock on every call.
  return [] { return std::chrono::system_clock::now(); };
}

X509Ptr cachedVerifiedLeaf(std::span<const ByteView> ders, const std::string& serverName, WallTime now) {
  if (ders.empty()) return nullptr;
  return verifiedChains().find(chainKey(ders, serverName), now);
}

void rememberVerifiedChain(std::span<const ByteView> ders, const std::string& serverName,
                           const std::vector<X509Ptr>& chain, WallTime now) {
  if (ders.empty() || chain.empty()) return;
  // Seconds from `now` until the first certificate of the chain expires; the entry must not
  // outlive it.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(
      ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(now)), ASN1_TIME_free);
  if (!from) return;
  // Example: the lifetime is 600 s. If some certificate's notAfter is 120 s away, remaining
  // becomes 120 and the entry expires at now + 120 s. An already expired certificate gives a
  // non-positive value, and nothing is cached.
  long long remaining = std::chrono::duration_cast<std::chrono::seconds>(VerifiedChainCache::kLifetime).count();
  for (const X509Ptr& cert : chain) {
    int days = 0, secs = 0;
    // If the time difference for any certificate cannot be computed, the chain is not cached at
    // all.
    if (ASN1_TIME_diff(&days, &secs, from.get(), X509_get0_notAfter(cert.get())) != 1) {
      ERR_clear_error();
      return;
    }
    remaining = std::min(remaining, static_cast<long long>(days) * 86400 + secs);
  }
  if (remaining <= 0) return;
  verifiedChains().insert(chainKey(ders, serverName), chain.front().get(), now, now + std::chrono::seconds(remaining));
}

}  // namespace vestral::tls
