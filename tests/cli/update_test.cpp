// Self-update against a loopback update endpoint and download server with a private CA, with
// releases signed by a test key, through scripts/sign-release.sh as a release is signed.
#include "cli/update.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/temp_home.hpp"
#include "support/https_server.hpp"
#include "support/text_files.hpp"

namespace vestral::cli {
namespace {

using testing::HttpReply;
using testing::HttpsServer;
using testing::TempHome;
using testing::TestPki;
using namespace std::chrono_literals;

// EVP_EncodeBlock writes four characters per three bytes plus a NUL. The buffer is sized for that,
// then cut to the returned length. Example: 32 bytes give a 45-byte buffer, resized to 44
// characters.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n))));
  return out;
}

// Lowercase hex of the SHA-256 digest, two characters per byte, so 64 in all.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// An Ed25519 release key made for the test.
class ReleaseKey {
 public:
  // Each instance generates its own key pair, so a signature from another ReleaseKey must fail
  // against this one's public key.
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    // An Ed25519 public key is 32 raw bytes.
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(raw, n);
  }
  // Ed25519 signs the message itself, so no digest is named in the init call, and the signature is
  // 64 bytes.
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    return base64(sig, n);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// The executable starts as kOldBuild, and a successful update replaces it with kNewBuild. kRunning
// is the version the program claims to be.
const std::string kNewBuild = "#!/bin/sh\necho new build\n";
const std::string kOldBuild = "old build";
constexpr std::string_view kRunning = "v1.2.0";

class UpdateTest : public ::testing::Test {
 protected:
  // Each test gets a fake program at HOME/bin/vestral holding the old build, while the server
  // hands out the new build at "/bin".
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    exe_ = home_.path() + "/bin/vestral";
    std::filesystem::create_directories(home_.path() + "/bin");
    std::ofstream(exe_) << kOldBuild;
    serve("/bin", {200, kNewBuild});
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // Replies are replaced under mu_ because the server's handler reads the map under the same lock.
  void serve(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void manifest(const std::string& members) { serve("/version.json", {200, "{" + members + "}"}); }

  // One architecture's manifest members for `build`, signed with `key` as `signedVersion`,
  // `signedArch`, `signedSize`; by default everything as served.
  struct Entry {
    std::string arch = "amd64";
    std::string build = kNewBuild;
    std::string signedVersion;  // empty: the manifest's version
    std::string signedArch;     // empty: `arch`
    // A negative size means the size of `build` is used.
    std::int64_t signedSize = -1;
    std::string signedSha;  // empty: of `build`
    const ReleaseKey* key = nullptr;
  };
  // Builds the url_, size_, sha256_ and sig_ members for one architecture. The signature covers
  // releaseStatement of the overridden or real version, arch, size and hash. This lets each signed
  // field disagree with what is served, one at a time.
  std::string entry(const std::string& version, Entry e) const {
    const std::string sha = e.signedSha.empty() ? sha256Hex(e.build) : e.signedSha;
    const auto size = e.signedSize >= 0 ? static_cast<std::uint64_t>(e.signedSize) : e.build.size();
    const std::string statement =
        releaseStatement(e.signedVersion.empty() ? version : e.signedVersion,
                         e.signedArch.empty() ? e.arch : e.signedArch, size, sha);
    return fmt::format(R"("url_{0}":"{1}","size_{0}":{2},"sha256_{0}":"{3}","sig_{0}":"{4}")",
                       e.arch, server_.url("/bin"), size, sha,
                       (e.key != nullptr ? *e.key : key_).sign(statement));
  }
  // A complete manifest for `version` whose signature matches the served build exactly.
  std::string good(const std::string& version) const {
    return fmt::format(R"("version":"{}",{})", version, entry(version, {}));
  }

  UpdateSettings settings() const {
    UpdateSettings s;
    s.currentVersion = std::string(kRunning);
    s.manifestURL = server_.url("/version.json");
    s.publicKey = key_.publicKey();
    s.executable = exe_;
    s.arch = "amd64";
    s.manifestTimeout = 3000ms;
    s.downloadTimeout = 5000ms;
    return s;
  }

  // Runs one update check and returns what it printed, which is the only output the tests compare.
  std::string runUpdate(const UpdateSettings& s) {
    ::testing::internal::CaptureStdout();
    checkAndUpdate(s);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string contents(const std::string& path) const { return testing::readFile(path); }
  // Temporary files beside the program that an update left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() + "/bin")) {
      // Everything in the bin directory except the program itself counts as left behind.
      if (e.path().filename() != "vestral") names.push_back(e.path().filename().string());
    }
    return names;
  }
  static std::string found(std::string_view to) {
    return fmt::format("⬆️  Update available ({} → {}), downloading...\n", kRunning, to);
  }
  static std::string installed(std::string_view to) {
    return found(to) + fmt::format("✅ Updated to {} — please restart vestral to apply.\n", to);
  }

  // server_ is declared last, so it is built after and destroyed before the members its handler
  // uses.
  TempHome home_;
  ReleaseKey key_;
  std::string exe_;
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  // Counts requests for the build. It is atomic because the handler bumps it outside mu_.
  std::atomic<int> downloads_{0};
  HttpsServer server_{[this](const std::string& path) {
    if (path == "/bin") ++downloads_;
    std::lock_guard lock(mu_);
    auto it = replies_.find(path);
    return it == replies_.end() ? HttpReply{404, "not found"} : it->second;
  }};
};

TEST_F(UpdateTest, InstallsAReleaseSignedWithTheScript) {
  // The release procedure of the README: a key, its public half built in, a signed manifest.
  const std::string dir = home_.path() + "/release";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/vestral-amd64") << kNewBuild;
  std::ofstream(dir + "/vestral-arm64") << "arm build";
  const std::string script = VESTRAL_SOURCE_DIR "/scripts/sign-release.sh";
  const std::string publicKey =
      testing::capture(script + " new-key " + dir + "/key.pem 2>/dev/null");
  // 32 bytes encode to 44 base64 characters, so the 45th is a trailer that the test drops before
  // use.
  ASSERT_EQ(publicKey.size(), 45u) << publicKey;
  EXPECT_EQ(testing::capture(script + " public-key " + dir + "/key.pem"), publicKey);
  const std::string signedManifest =
      testing::capture(fmt::format("{0} manifest {1}/key.pem v1.3.0 amd64 {1}/vestral-amd64 {2} "
                                   "arm64 {1}/vestral-arm64 {3}",
                                   script, dir, server_.url("/bin"), server_.url("/arm")));
  ASSERT_TRUE(signedManifest.starts_with("{\"version\":\"v1.3.0\"")) << signedManifest;
  serve("/version.json", {200, signedManifest});

  UpdateSettings s = settings();
  s.publicKey = publicKey.substr(0, publicKey.size() - 1);
  EXPECT_EQ(runUpdate(s), installed("v1.3.0"));
  EXPECT_EQ(contents(exe_), kNewBuild);
  // The installed file must be executable (0755), even though the fixture wrote the old build as a
  // plain file.
  EXPECT_EQ(std::filesystem::status(exe_).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  EXPECT_TRUE(leftovers().empty());
  // The program is now that version: the same manifest finds nothing newer.
  s.currentVersion = "v1.3.0";
  EXPECT_EQ(runUpdate(s), "");
  // Only the first run downloaded; the second stopped at the version comparison.
  EXPECT_EQ(downloads_, 1);
}

// Cases up to "signature not base64" must stop before any download. The next three download and
// then reject the bytes. The last case announces the update but does not download, since 300 << 20
// = 314,572,800 signed bytes exceed the limit.
TEST_F(UpdateTest, InstallsOnlyWhatTheKeySignedForThisBuild) {
  ReleaseKey other;
  const std::string longer = kNewBuild + std::string(4096, '#');
  struct Case {
    std::string name;
    std::string members;
    std::string output;  // "" or found(version)
    bool downloads = false;
  } cases[] = {
      {"a signed older version", good("v1.1.9"), ""},
      {"the signed running version", good("v1.2.0"), ""},
      {"the same version written differently", good("1.2"), ""},
      {"a version that is no release", good("v1.3.0-rc1"), ""},
      {"an empty version", good(""), ""},
      {"the other architecture's signed build",
       R"("version":"v1.3.0",)" + entry("v1.3.0", {.signedArch = "arm64"}), ""},
      {"a statement of another version",
       R"("version":"v9.0.0",)" + entry("v9.0.0", {.signedVersion = "v1.3.0"}), ""},
      {"signed by another key", R"("version":"v1.3.0",)" + entry("v1.3.0", {.key = &other}), ""},
      {"no signature",
       fmt::format(R"("version":"v1.3.0","url_amd64":"{}","size_amd64":{},"sha256_amd64":"{}")",
                   server_.url("/bin"), kNewBuild.size(), sha256Hex(kNewBuild)),
       ""},
      {"signature not base64",
       fmt::format(
           R"("version":"v1.3.0","url_amd64":"{}","size_amd64":{},"sha256_amd64":"{}","sig_amd64":"!!")",
           server_.url("/bin"), kNewBuild.size(), sha256Hex(kNewBuild)),
       ""},
      // Signed statements whose download does not match them.
      {"a swapped file",
       R"("version":"v1.3.0",)" + entry("v1.3.0", {.signedSha = sha256Hex("other bytes")}),
       found("v1.3.0"), true},
      {"a body larger than signed",
       R"("version":"v1.3.0",)" +
           entry("v1.3.0", {.signedSize = 10, .signedSha = sha256Hex(kNewBuild.substr(0, 10))}),
       found("v1.3.0"), true},
      {"a body shorter than signed", R"("version":"v1.3.0",)" + entry("v1.3.0", {.build = longer}),
       found("v1.3.0"), true},
      {"a signed size beyond the limit",
       R"("version":"v1.3.0",)" + entry("v1.3.0", {.signedSize = 300 << 20}), found("v1.3.0")},
  };
  // Every case must leave the old build in place and no temporary files behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.members);
    downloads_ = 0;
    EXPECT_EQ(runUpdate(settings()), c.output);
    EXPECT_EQ(contents(exe_), kOldBuild);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(downloads_ > 0, c.downloads);
  }
}

TEST_F(UpdateTest, ReplacesTheFileBehindASymlinkAndNeverFollowsOne) {
  const std::string link = home_.path() + "/vestral-link";
  std::filesystem::create_symlink(exe_, link);
  // Whatever lies at the old fixed temporary name is neither followed nor reused.
  const std::string victim = home_.path() + "/victim";
  std::ofstream(victim) << "victim";
  // A symlink sits at exe_ + ".new" ahead of the update. The update must write its temporary file
  // elsewhere and leave this link in place, hence the one expected leftover.
  std::filesystem::create_symlink(victim, exe_ + ".new");
  manifest(good("v1.3.0"));
  UpdateSettings s = settings();
  s.executable = link;
  EXPECT_EQ(runUpdate(s), installed("v1.3.0"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link itself survives and still points at exe_, whose contents are replaced.
  EXPECT_EQ(std::filesystem::read_symlink(link), exe_);
  EXPECT_EQ(contents(exe_), kNewBuild);
  EXPECT_EQ(contents(victim), "victim");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"vestral.new"});
}

// Manifest failures print nothing, not even the "update available" line. The slow case waits 2000
// ms against a 500 ms limit.
TEST_F(UpdateTest, SilentWhenThereIsNothingToDo) {
  struct Case {
    std::string name;
    HttpReply manifest;
  } cases[] = {
      {"endpoint missing", {404, good("v1.3.0")}},
      {"not JSON", {200, "<html>"}},
      {"wrong type", {200, R"({"version":2})"}},
      {"wrong type of a size", {200, R"({"version":"v1.3.0","size_amd64":"12"})"}},
      {"not an object", {200, R"(["v1.3.0"])"}},
      {"too slow", {200, "{" + good("v1.3.0") + "}", 2000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/version.json", c.manifest);
    UpdateSettings s = settings();
    s.manifestTimeout = 500ms;
    EXPECT_EQ(runUpdate(s), "");
    EXPECT_EQ(contents(exe_), kOldBuild);
  }
}

TEST_F(UpdateTest, BuildsThatCannotOrderVersionsSendNoRequest) {
  manifest(good("v1.3.0"));
  // A running version that cannot be ordered, or an empty public key, skips the check entirely.
  // The request counter stays at zero across all four runs.
  for (const std::string version : {"dev", "abc1234", ""}) {
    UpdateSettings s = settings();
    s.currentVersion = version;
    EXPECT_EQ(runUpdate(s), "") << version;
  }
  UpdateSettings s = settings();
  s.publicKey.clear();
  EXPECT_EQ(runUpdate(s), "");
  EXPECT_EQ(server_.requests(), 0);
}

// In each case the update is announced, then the download or its address fails and nothing is
// installed.
TEST_F(UpdateTest, FailedDownloadsInstallNothing) {
  struct Case {
    std::string name;
    std::string members;
    HttpReply download;
    std::chrono::milliseconds timeout = 5000ms;
  } cases[] = {
      {"download 404", good("v1.3.0"), {404, kNewBuild}},
      {"download too slow", good("v1.3.0"), {200, kNewBuild, 1500ms}, 500ms},
      {"no address for this architecture",
       R"("version":"v1.3.0",)" + entry("v1.3.0", {.arch = "arm64"}) +
           fmt::format(R"(,"size_amd64":{},"sha256_amd64":"{}","sig_amd64":"{}")", kNewBuild.size(),
                       sha256Hex(kNewBuild),
                       key_.sign(releaseStatement("v1.3.0", "amd64", kNewBuild.size(),
                                                  sha256Hex(kNewBuild)))),
       {200, kNewBuild}},
      {"plain http address",
       fmt::format(R"("version":"v1.3.0",{})", entry("v1.3.0", {})) + R"(,"url_amd64":"http://x/")",
       {200, kNewBuild}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.members);
    serve("/bin", c.download);
    UpdateSettings s = settings();
    s.downloadTimeout = c.timeout;
    EXPECT_EQ(runUpdate(s), found("v1.3.0"));
    EXPECT_EQ(contents(exe_), kOldBuild);
    EXPECT_TRUE(leftovers().empty());
  }
  // A missing executable cannot be resolved.
  serve("/bin", {200, kNewBuild});
  manifest(good("v1.3.0"));
  UpdateSettings s = settings();
  s.executable = home_.path() + "/nowhere";
  EXPECT_EQ(runUpdate(s), found("v1.3.0"));
  EXPECT_TRUE(leftovers().empty());
}

// Versions are an optional lowercase "v" and dotted numbers, with missing parts counting as zero,
// so v1.2.0 equals v1.2. Four parts are accepted and five are not. Case, spaces, a suffix, an
// empty part or an overflowing number make a candidate never newer. The same applies to a running
// version that does not parse.
TEST(ReleaseVersions, OrderAndStatement) {
  struct Case {
    std::string candidate, running;
    bool newer;
  } cases[] = {
      {"v1.3.0", "v1.2.0", true},   {"v1.10", "v1.9.9", true},
      {"2", "v1.99.99", true},      {"v1.2.0.1", "v1.2", true},
      {"v1.2.0", "v1.2", false},    {"v1.1.9", "v1.2.0", false},
      {"v1.3.0", "abc1234", false}, {"v1.3.0", "dev", false},
      {"v1.3", "", false},          {"v1.3.0-rc1", "v1.2", false},
      {"v1..3", "v1.2", false},     {"v1.2.3.4.5", "v1.2", false},
      {"V1.3", "v1.2", false},      {" v1.3", "v1.2", false},
      {"v1.3 ", "v1.2", false},     {"v99999999999999999999", "v1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerVersion(c.candidate, c.running), c.newer) << c.candidate << " " << c.running;
  }
  // The signed statement is five newline-terminated lines, and the size is written in decimal.
  EXPECT_EQ(releaseStatement("v1.3.0", "arm64", 42, "ab"),
            "vestral release\nversion v1.3.0\narch arm64\nsize 42\nsha256 ab\n");
}

}  // namespace
}  // namespace vestral::cli
