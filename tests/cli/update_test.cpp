// Self-update against a loopback update endpoint and download server with a private CA.
#include "cli/update.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/temp_home.hpp"
#include "support/https_server.hpp"

namespace vestral::cli {
namespace {

using testing::HttpReply;
using testing::HttpsServer;
using testing::TempHome;
using testing::TestPki;
using namespace std::chrono_literals;

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n))));
  return out;
}

// An Ed25519 release key made for the test.
class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string publicKey() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &n);
    return base64(raw, n);
  }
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

const std::string kNewBuild = "#!/bin/sh\necho new build\n";
const std::string kOldBuild = "old build";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", TestPki::get().caFile.c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    exe_ = home_.path() + "/bin/vestral";
    std::filesystem::create_directories(home_.path() + "/bin");
    std::ofstream(exe_) << kOldBuild;
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  void serve(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // A manifest naming `version`, with the amd64 and arm64 entries given as JSON members.
  void manifest(const std::string& members) { serve("/version.json", {200, "{" + members + "}"}); }
  std::string goodEntries(const std::string& version) {
    return fmt::format(
        R"("version":"{}","url_amd64":"{}","sig_amd64":"{}","url_arm64":"{}","sig_arm64":"{}")",
        version, server_.url("/bin"), key_.sign(kNewBuild), server_.url("/bin"),
        key_.sign(kNewBuild));
  }

  UpdateSettings settings() const {
    UpdateSettings s;
    s.currentVersion = "abc1234";
    s.manifestURL = server_.url("/version.json");
    s.publicKey = key_.publicKey();
    s.executable = exe_;
    s.manifestTimeout = 3000ms;
    s.downloadTimeout = 5000ms;
    return s;
  }

  std::string runUpdate(const UpdateSettings& s) {
    ::testing::internal::CaptureStdout();
    checkAndUpdate(s);
    return ::testing::internal::GetCapturedStdout();
  }
  std::string contents(const std::string& path) const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool leftover() const { return std::filesystem::exists(exe_ + ".new"); }

  TempHome home_;
  ReleaseKey key_;
  std::string exe_;
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  HttpsServer server_{[this](const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(path);
    return it == replies_.end() ? HttpReply{404, "not found"} : it->second;
  }};
};

constexpr std::string_view kFound = "⬆️  Update available (abc1234 → v2), downloading...\n";

TEST_F(UpdateTest, InstallsASignedBuild) {
  manifest(goodEntries("v2"));
  serve("/bin", {200, kNewBuild});
  EXPECT_EQ(runUpdate(settings()),
            std::string(kFound) + "✅ Updated to v2 — please restart vestral to apply.\n");
  EXPECT_EQ(contents(exe_), kNewBuild);
  EXPECT_EQ(std::filesystem::status(exe_).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  EXPECT_FALSE(leftover());
}

TEST_F(UpdateTest, ReplacesTheFileBehindASymlink) {
  const std::string link = home_.path() + "/vestral-link";
  std::filesystem::create_symlink(exe_, link);
  manifest(goodEntries("v2"));
  serve("/bin", {200, kNewBuild});
  UpdateSettings s = settings();
  s.executable = link;
  runUpdate(s);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), exe_);
  EXPECT_EQ(contents(exe_), kNewBuild);
}

TEST_F(UpdateTest, NothingIsInstalledWithoutAValidSignature) {
  serve("/bin", {200, kNewBuild});
  ReleaseKey other;
  struct Case {
    std::string name;
    std::string members;
    std::string publicKey;  // "-" keeps the test key
  } cases[] = {
      {"signed by another key",
       fmt::format(
           R"("version":"v2","url_amd64":"{0}","sig_amd64":"{1}","url_arm64":"{0}","sig_arm64":"{1}")",
           server_.url("/bin"), other.sign(kNewBuild)),
       "-"},
      {"signature of other bytes",
       fmt::format(
           R"("version":"v2","url_amd64":"{0}","sig_amd64":"{1}","url_arm64":"{0}","sig_arm64":"{1}")",
           server_.url("/bin"), key_.sign(kNewBuild + "x")),
       "-"},
      {"no signature",
       fmt::format(R"("version":"v2","url_amd64":"{0}","url_arm64":"{0}")", server_.url("/bin")),
       "-"},
      {"signature not base64",
       fmt::format(
           R"("version":"v2","url_amd64":"{0}","sig_amd64":"!!","url_arm64":"{0}","sig_arm64":"!!")",
           server_.url("/bin")),
       "-"},
      {"no release key in the build", goodEntries("v2"), ""},
      {"release key malformed", goodEntries("v2"), "AAAA"},
  };
  for (const auto& c : cases) {
    manifest(c.members);
    UpdateSettings s = settings();
    if (c.publicKey != "-") s.publicKey = c.publicKey;
    // A build without a release key does not even ask the endpoint.
    EXPECT_EQ(runUpdate(s), c.publicKey.empty() ? "" : kFound) << c.name;
    EXPECT_EQ(contents(exe_), kOldBuild) << c.name;
    EXPECT_FALSE(leftover()) << c.name;
  }
}

TEST_F(UpdateTest, SilentWhenThereIsNothingToDo) {
  serve("/bin", {200, kNewBuild});
  struct Case {
    std::string name;
    HttpReply manifest;
  } cases[] = {
      {"same version", {200, goodEntries("abc1234")}},
      {"endpoint missing", {404, goodEntries("v2")}},
      {"not JSON", {200, "<html>"}},
      {"wrong type", {200, R"({"version":2})"}},
      {"wrong type of a download address",
       {200, R"({"version":"v2","url_amd64":1,"url_arm64":1})"}},
      {"not an object", {200, R"(["v2"])"}},
      {"too slow", {200, goodEntries("v2"), 2000ms}},
  };
  for (const auto& c : cases) {
    serve("/version.json", c.manifest);
    UpdateSettings s = settings();
    s.manifestTimeout = 500ms;
    EXPECT_EQ(runUpdate(s), "") << c.name;
    EXPECT_EQ(contents(exe_), kOldBuild) << c.name;
  }
}

TEST_F(UpdateTest, DevelopmentBuildSendsNoRequest) {
  manifest(goodEntries("v2"));
  UpdateSettings s = settings();
  s.currentVersion = "dev";
  EXPECT_EQ(runUpdate(s), "");
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(UpdateTest, FailedDownloadsInstallNothing) {
  struct Case {
    std::string name;
    std::string members;
    HttpReply download;
    std::string output;
  } cases[] = {
      {"download 404", goodEntries("v2"), {404, kNewBuild}, std::string(kFound)},
      {"no address for this architecture",
       R"("version":"v2")",
       {200, kNewBuild},
       std::string(kFound)},
      {"plain http address",
       fmt::format(R"("version":"v2","url_amd64":"http://{0}/bin","url_arm64":"http://{0}/bin")",
                   server_.hostPort()),
       {200, kNewBuild},
       std::string(kFound)},
      // Any other text counts as an update, also an empty one.
      {"empty version",
       goodEntries(""),
       {404, ""},
       "⬆️  Update available (abc1234 → ), downloading...\n"},
  };
  for (const auto& c : cases) {
    manifest(c.members);
    serve("/bin", c.download);
    EXPECT_EQ(runUpdate(settings()), c.output) << c.name;
    EXPECT_EQ(contents(exe_), kOldBuild) << c.name;
    EXPECT_FALSE(leftover()) << c.name;
  }
}

TEST_F(UpdateTest, UnwritableDirectoryLeavesTheProgram) {
  manifest(goodEntries("v2"));
  serve("/bin", {200, kNewBuild});
  // The ".new" name is taken by a directory: the temporary file cannot be made.
  std::filesystem::create_directories(exe_ + ".new/x");
  EXPECT_EQ(runUpdate(settings()), kFound);
  EXPECT_EQ(contents(exe_), kOldBuild);
  std::filesystem::remove_all(exe_ + ".new");
  // A missing executable cannot be resolved.
  UpdateSettings s = settings();
  s.executable = home_.path() + "/nowhere";
  EXPECT_EQ(runUpdate(s), kFound);
  EXPECT_FALSE(std::filesystem::exists(s.executable + ".new"));
}

}  // namespace
}  // namespace vestral::cli
