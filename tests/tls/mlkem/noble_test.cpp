// Cross-checks against a second, independent ML-KEM-768 (@noble/post-quantum under Node.js): the
// same seeds must give the same keys and ciphertexts, and each side must decapsulate what the other
// encapsulated. The npm package is installed into the build tree on first use.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/random.hpp"
#include "tls/mlkem768.hpp"
#include "tls/mlkem/hex.hpp"

namespace vestral::tls::mlkem768 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as binary; a file that cannot be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command`, returning its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // Only the child's standard output is piped; commands that need stderr captured redirect it with
  // 2>&1 themselves.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    out.append(buf.data(), n);
  // pclose gives the child's wait status, so callers treat any nonzero value as failure; a failed
  // popen reports -1 with no output.
  return {pclose(pipe), out};
}

class NobleCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("VESTRAL_SOURCE_DIR");
    ASSERT_TRUE(src) << "VESTRAL_SOURCE_DIR is not set";
    const fs::path source = fs::path(src) / "tests/tls/mlkem/node";
    // The install directory comes from a compile definition, separate from the source directory
    // that holds the committed files.
    dir_ = VESTRAL_MLKEM_NODE_DIR;

    // Each missing prerequisite skips the test instead of failing it.
    if (run("node --version >/dev/null 2>&1").first != 0) GTEST_SKIP() << "node is not installed";
    if (run("node -e 'process.exit(parseInt(process.versions.node) < 20 ? 1 : 0)'").first != 0) {
      GTEST_SKIP() << "@noble/post-quantum needs Node.js 20 or later";
    }
    // Reinstall whenever the committed lock file changes.
    const std::string lock = readFile(source / "package-lock.json");
    // Reinstalls when the installed package is absent or the build-tree lock copy differs from the
    // committed one; both manifests are copied first so npm ci installs exactly the locked
    // versions.
    if (!fs::exists(dir_ / "node_modules/@noble/post-quantum/package.json") ||
        readFile(dir_ / "package-lock.json") != lock) {
      fs::create_directories(dir_);
      for (const char* f : {"package.json", "package-lock.json"}) {
        fs::copy_file(source / f, dir_ / f, fs::copy_options::overwrite_existing);
      }
      const auto [status, out] =
          run("cd '" + dir_.string() + "' && npm ci --no-audit --no-fund --loglevel=error 2>&1");
      if (status != 0)
        GTEST_SKIP() << "npm ci failed, cannot install @noble/post-quantum:\n" << out;
    }
    // The script is copied on every run, reinstall or not, so edits to it take effect at once.
    fs::copy_file(source / "crosscheck.mjs", dir_ / "crosscheck.mjs",
                  fs::copy_options::overwrite_existing);
  }

  json noble(const json& requests) {
    const fs::path file = dir_ / "requests.json";
    // Requests go through a file and answers come back as JSON on standard output; on a nonzero
    // exit an empty array is returned so callers' size assertions fail.
    std::ofstream(file) << requests.dump();
    const auto [status, out] =
        run("node '" + (dir_ / "crosscheck.mjs").string() + "' '" + file.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? json::parse(out) : json::array();
  }

  fs::path dir_;
};

using Ek = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using Dk = std::array<std::uint8_t, kDecapsulationKeyBytes>;
using Ct = std::array<std::uint8_t, kCiphertextBytes>;
using Secret = std::array<std::uint8_t, kSharedSecretBytes>;

template <std::size_t N>
std::array<std::uint8_t, N> fromJson(const json& v) {
  const auto b = hex::fromHex(v.get<std::string>());
  std::array<std::uint8_t, N> out{};
  // A wrong-length value is recorded as a failure; the copy stops at the shorter length and leaves
  // the rest zero.
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

TEST_F(NobleCrossCheck, BothWays) {
  constexpr int kRounds = 4;
  struct Round {
    std::array<std::uint8_t, 96> seeds;  // d || z || m
    Ek ek;
    Dk dk;
    Ct ct;
    Secret ss;
  };
  std::array<Round, kRounds> ours;
  json first = json::array();
  for (auto& r : ours) {
    fillRandomOrAbort(systemRandom(), r.seeds);
    const std::span seeds(r.seeds);
    keyGen(seeds.first<32>(), seeds.subspan<32, 32>(), r.ek, r.dk);
    ASSERT_TRUE(encaps(r.ek, seeds.last<32>(), r.ct, r.ss));
    // Each round adds four requests in fixed order, so answers[4*i] to answers[4*i+3] are keygen
    // from d||z, encapsulation with our m, encapsulation with the other side's randomness, and a
    // fresh keygen there.
    first.push_back({{"op", "keygen"}, {"seed", hex::toHex(seeds.first(64))}});
    first.push_back(
        {{"op", "encaps"}, {"ek", hex::toHex(r.ek)}, {"m", hex::toHex(seeds.last(32))}});
    first.push_back({{"op", "encaps"}, {"ek", hex::toHex(r.ek)}});  // noble's own randomness
    first.push_back({{"op", "keygen"}});
  }
  const json answers = noble(first);
  ASSERT_EQ(answers.size(), first.size());

  json second = json::array();
  std::array<Dk, kRounds> nobleDks;
  std::array<Secret, kRounds> oursToNoble;
  std::array<Secret, kRounds> oursRejected;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const auto& r = ours[i];
    const json* a = &answers[4 * i];
    // Same seeds, same bytes.
    EXPECT_EQ(a[0]["ek"], hex::toHex(r.ek));
    EXPECT_EQ(a[0]["dk"], hex::toHex(r.dk));
    EXPECT_EQ(a[1]["ct"], hex::toHex(r.ct));
    EXPECT_EQ(a[1]["ss"], hex::toHex(r.ss));

    // noble encapsulated to our key: we decapsulate.
    Secret got;
    decaps(r.dk, fromJson<kCiphertextBytes>(a[2]["ct"]), got);
    EXPECT_EQ(hex::toHex(got), a[2]["ss"]);

    // We encapsulate to noble's key; noble decapsulates that and a tampered copy.
    const auto nobleEk = fromJson<kEncapsulationKeyBytes>(a[3]["ek"]);
    nobleDks[i] = fromJson<kDecapsulationKeyBytes>(a[3]["dk"]);
    Ct ct;
    std::array<std::uint8_t, kSeedBytes> m;
    fillRandomOrAbort(systemRandom(), m);
    ASSERT_TRUE(encaps(nobleEk, m, ct, oursToNoble[i]));
    second.push_back({{"op", "decaps"}, {"dk", hex::toHex(nobleDks[i])}, {"ct", hex::toHex(ct)}});
    // Flips the top bit of a different byte per round: bytes 0, 271, 542 and 813 for rounds 0 to
    // 3.
    ct[(i * 271) % ct.size()] ^= 0x80;
    // Our own decapsulation of the tampered copy gives the implicit-rejection secret the other
    // side must also return.
    decaps(nobleDks[i], ct, oursRejected[i]);
    second.push_back({{"op", "decaps"}, {"dk", hex::toHex(nobleDks[i])}, {"ct", hex::toHex(ct)}});
  }
  const json decapsulated = noble(second);
  ASSERT_EQ(decapsulated.size(), second.size());
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // Replies come in pairs per round: the genuine ciphertext first, then the tampered copy.
    EXPECT_EQ(decapsulated[2 * i]["ss"], hex::toHex(oursToNoble[i]));
    // Implicit rejection agrees too.
    EXPECT_EQ(decapsulated[2 * i + 1]["ss"], hex::toHex(oursRejected[i]));
    EXPECT_NE(oursRejected[i], oursToNoble[i]);
  }
}

}  // namespace
}  // namespace vestral::tls::mlkem768
