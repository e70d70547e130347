// Finding tun2socks, extracting it from release archives and the install-tun command against a
// loopback HTTPS release site.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "cli/macos/tun2socks.hpp"
#include "cli/macos/fake_tools.hpp"
#include "support/https_server.hpp"

namespace vestral::cli::macos {
namespace {

using ::testing::HasSubstr;

// One archive member for writeZip. A name ending in '/' makes a directory entry, and its data is
// then ignored.
struct Entry {
  std::string name;  // ending in '/' for a directory
  std::string data;
};

// Builds the zip at `path`, replacing any earlier file. ASSERT failures return from this void
// helper early, leaving a partial or missing archive behind.
void writeZip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    if (e.name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lowercase hex of the SHA-256 digest: 32 bytes become 64 characters, two per byte.
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A loopback HTTPS (HTTP/1.1) server with canned answers per path; unknown paths get 404. Its
// certificate comes from the test CA that SSL_CERT_FILE names.
class ReleaseSite {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool cutShort = false;  // promise twice the body, then close
    std::string location;
  };

  // Ignoring SIGPIPE keeps a write to a client that already hung up from killing the test process.
  // If setup fails, the test is marked failed and no serving thread is started.
  ReleaseSite() {
    std::signal(SIGPIPE, SIG_IGN);
    const vestral::testing::TestPki& pki = vestral::testing::TestPki::get();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server TLS context";
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind lets the kernel choose a free loopback port. getsockname
    // then reads back the port that was chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    // The thread starts only once port_ is known, so base() is already valid for anyone holding
    // the object.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 in serve() fail, so the loop
  // returns and join() cannot hang.
  ~ReleaseSite() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  // Replaces any earlier answer for the path. The mutex is needed because serve() looks answers up
  // on its own thread.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int requests() const { return requests_.load(); }

 private:
  // Serves one connection at a time and answers a single request on each, matching the
  // "Connection: close" header. The 5-second receive timeout stops a client that stalls from
  // blocking the loop forever.
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) answerOne(ssl);
      SSL_free(ssl);
      ERR_clear_error();
      ::close(c);
    }
  }

  // Reads until the blank line that ends the headers, ignoring any request body. The path is the
  // second token of the request line, so "GET /download/x.zip HTTP/1.1" gives "/download/x.zip". A
  // request is counted only once its headers are complete.
  void answerOne(SSL* ssl) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    const std::size_t sp = request.find(' ');
    const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    Answer a{404, "not found"};
    {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    // For a cut-short answer, Content-Length is double the body size: a 300-byte body announces
    // 600 bytes. The client then meets end of stream early. The reason phrase "X" carries no
    // meaning.
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n",
                                   a.status, a.cutShort ? a.body.size() * 2 : a.body.size());
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    const std::string reply = head + "\r\n" + a.body;
    // A complete reply ends with a TLS close_notify. A cut-short reply skips it, so the connection
    // just drops in the middle of the body.
    if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0 && !a.cutShort) {
      SSL_shutdown(ssl);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  // Atomic because the tests read the count while the serving thread increments it.
  std::atomic<int> requests_{0};
};

// Points the client at a ReleaseSite on loopback, through a release base built from the site's
// real port. exe_ sits in the per-test directory, which makes dir_/tun2socks the install
// destination in these tests.
class InstallTest : public testing::FakeToolsTest {
 protected:
  void SetUp() override {
    FakeToolsTest::SetUp();
    // Makes the TLS client trust the test CA that signed the site's certificate.
    setenv("SSL_CERT_FILE", vestral::testing::TestPki::get().caFile.c_str(), 1);
    exe_ = (dir_ / "vestral").string();
    settings_.releaseBase = site_.base() + "/download";
    settings_.releasePage = "https://releases.example/tun2socks";
    settings_.version = "v2.6.0";
    settings_.os = "darwin";
    settings_.arch = "amd64";
    // A pinned digest, so that the download is tried; publish() pins the archive's own.
    settings_.digests["tun2socks-darwin-amd64.zip"] = sha256Hex("not published");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    FakeToolsTest::TearDown();
  }

  // Serves `archive` as the release archive and pins its digest.
  void publish(const std::vector<Entry>& entries) {
    // Order matters: the archive is served and then its digest is pinned. That lets a second call
    // replace both the archive and the pin, as the swapped-file case relies on.
    writeZip(dir_ / "release.zip", entries);
    archive_ = readFile(dir_ / "release.zip");
    site_.answer(kArchivePath, {200, archive_});
    settings_.digests["tun2socks-darwin-amd64.zip"] = sha256Hex(archive_);
  }

  // Runs the command; returns the exit status and fills out_/err_.
  int install(const Result<std::string>& exe) {
    // Temporary files stand in for stdout and stderr, so each run's output can be compared
    // exactly.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = installTun2Socks(settings_, exe, out, err);
    out_ = slurp(out);
    err_ = slurp(err);
    return status;
  }
  int install() { return install(exe_); }

  // Flushes and rewinds before reading, because the command has just written through the same
  // FILE*. Closes the file when done.
  static std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  // The path that releaseBase, version, os and arch are expected to produce, for example a GET of
  // /download/v2.6.0/tun2socks-darwin-amd64.zip.
  static constexpr const char* kArchivePath = "/download/v2.6.0/tun2socks-darwin-amd64.zip";
  ReleaseSite site_;
  InstallSettings settings_;
  std::string exe_;
  std::string archive_;
  std::string out_;
  std::string err_;
};

TEST_F(InstallTest, InstallsNestedEntryOnceThenReportsItInstalled) {
  // The program sits in a folder inside the archive, under the full platform name rather than the
  // plain "tun2socks".
  publish({{"tun2socks-darwin-amd64/", ""},
           {"tun2socks-darwin-amd64/tun2socks-darwin-amd64", "#!program\n"}});
  const std::string installed = (dir_ / "tun2socks").string();
  ASSERT_EQ(install(), 0) << err_;
  EXPECT_EQ(out_, fmt::format("Downloading tun2socks v2.6.0 for darwin/amd64...\n"
                              "  URL: {}{}\n"
                              "  Downloaded {} bytes\n"
                              "Installed tun2socks to {}\n"
                              "You can now use: vestral connect --tun\n",
                              site_.base(), kArchivePath, archive_.size(), installed));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(readFile(installed), "#!program\n");
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The installed program must be exactly rwxr-xr-x, whatever the umask gives.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The downloaded archive must not be left beside the installed binary.
  EXPECT_FALSE(std::filesystem::exists(installed + ".zip"));

  ASSERT_EQ(install(), 0);
  EXPECT_EQ(out_,
            fmt::format(
                "tun2socks already installed at {}\nTo reinstall, remove it first and run again.\n",
                installed));
  // One request in total: the second run finds the installed binary and never contacts the site.
  EXPECT_EQ(site_.requests(), 1);
}

// Each case changes the settings or the site and then expects exit status 1. No binary, temporary
// file or archive may be left in the destination folder afterwards.
TEST_F(InstallTest, FailuresInstallNothingAndLeaveNoArchive) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string err;  // expected standard error, or a part of it when `partial`
    bool partial = false;
    bool fetches = true;  // whether the release site is asked at all
  };
  const std::string good = "#!program\n";
  const Case cases[] = {
      {"404",
       [&] {
         site_.answer(kArchivePath, {404, "gone"});
       },
       "download failed: HTTP 404\n"},
      {"redirect to 404",
       [&] {
         // The redirect leads to a path with no canned answer, so the followed request ends in the
         // site's default 404.
         site_.answer(kArchivePath, {302, "", false, site_.base() + "/elsewhere"});
       },
       "download failed: HTTP 404\n"},
      {"broken off half-way",
       [&] {
         publish({{"tun2socks", good}});
         // Same archive and digest as a good publish, but the connection drops after half of the
         // announced length.
         site_.answer(kArchivePath, {200, archive_, true});
       },
       "download error: ", true},
      {"nobody listening", [&] { settings_.releaseBase = "https://127.0.0.1:1/download"; },
       "download failed: ", true, false},
      {"plain http is not fetched",
       [&] {
         publish({{"tun2socks", good}});
         settings_.releaseBase = "http" + site_.base().substr(5) + "/download";
       },
       "download failed: ", true, false},
      {"digest mismatch",
       [&] {
         publish({{"tun2socks", good}});
         settings_.digests["tun2socks-darwin-amd64.zip"] = sha256Hex("something else");
       },
       "checksum mismatch for tun2socks-darwin-amd64.zip: expected " + sha256Hex("something else") +
           ", got ",
       true},
      {"a swapped file",
       [&] {
         // Pins the digest of a good archive and then serves a different one. The served bytes no
         // longer match the pin, as when a release file is replaced.
         publish({{"tun2socks", good}});
         const std::string pinned = settings_.digests["tun2socks-darwin-amd64.zip"];
         publish({{"tun2socks", "#!something else\n"}});
         settings_.digests["tun2socks-darwin-amd64.zip"] = pinned;
       },
       "checksum mismatch for tun2socks-darwin-amd64.zip: expected ", true},
      {"an oversized archive",
       [&] {
         // Bytes that do not compress, so the archive itself is large.
         std::string noise(4096, '\0');
         // Pseudo-random bytes from a multiply-and-add sequence, keeping the top 8 bits of each
         // 32-bit state. Such data barely compresses, so the archive stays well over the 1000-byte
         // limit.
         unsigned x = 1;
         for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         publish({{"tun2socks", noise}});
         settings_.maxArchiveBytes = 1000;
       },
       "download error: response body larger than 1000 bytes\n"},
      {"no digest built in: refused before downloading",
       [&] {
         publish({{"tun2socks", good}});
         // With no digest built in, the command refuses before any request and points the user to
         // a manual install instead.
         settings_.digests.clear();
       },
       "no SHA-256 digest for tun2socks-darwin-amd64.zip is built into this program: refusing to "
       "download it\ninstall tun2socks v2.6.0 by hand from https://releases.example/tun2socks: put "
       "the program at " +
           (dir_ / "tun2socks").string() + " or in a directory on PATH\n",
       false, false},
      {"a dangling symlink at the destination",
       [&] {
         publish({{"tun2socks", good}});
         // A symlink to a path that does not exist sits at the destination. The command must
         // refuse before downloading and must not create the link's target either.
         std::filesystem::create_symlink(dir_ / "elsewhere" / "tun2socks", dir_ / "tun2socks");
       },
       "cannot install to " + (dir_ / "tun2socks").string() +
           ": a symbolic link to a missing file is there; remove it and run again\n",
       false, false},
      {"no matching entry",
       [&] {
         publish({{"README.md", "read me"}, {"LICENSE", "license"}});
       },
       "extract error: tun2socks binary not found in zip (entries: [README.md LICENSE])\n"},
      {"not a zip",
       [&] {
         site_.answer(kArchivePath, {200, "plain text"});
         // The digest matches the served bytes, so the checksum passes and the failure happens
         // only when the bytes are opened as a zip.
         settings_.digests["tun2socks-darwin-amd64.zip"] = sha256Hex("plain text");
       },
       "extract error: open zip: ", true},
      {"unsupported platform", [&] { settings_.os = "plan9"; },
       "unsupported platform: plan9/amd64\ndownload manually from "
       "https://releases.example/tun2socks\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved and restored around each case, so one case's settings never leak into the next.
    const InstallSettings saved = settings_;
    c.prepare();
    const int requestsBefore = site_.requests();
    EXPECT_EQ(install(), 1);
    EXPECT_EQ(site_.requests() > requestsBefore, c.fetches);
    if (c.partial) {
      EXPECT_THAT(err_, HasSubstr(c.err));
      // Together with HasSubstr, this requires stderr to start with the expected text, not merely
      // contain it.
      EXPECT_EQ(err_.find(c.err), 0u) << err_;
    } else {
      EXPECT_EQ(err_, c.err);
    }
    // Only the unsupported-platform and no-digest messages add a second line of advice. Every
    // other failure writes exactly one line.
    const bool twoLines = c.name == std::string("unsupported platform") ||
                          std::string(c.name).starts_with("no digest");
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), twoLines ? 2 : 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tun2socks"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
    // No leftover named "tun2socks." followed by anything, such as a partial download or an
    // archive, may remain in the folder.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("tun2socks.")) << e.path();
    }
    // Removes the dangling symlink from its case. On the other cases there is nothing at that path
    // and the call does nothing.
    std::filesystem::remove(dir_ / "tun2socks");
    settings_ = saved;
  }
  // The executable path itself failed, so the command cannot work out a destination and exits 1.
  EXPECT_EQ(install(Result<std::string>(unexpected(Error("no path")))), 1);
  EXPECT_EQ(err_, "cannot determine executable path: no path\n");
}

// extractFromZip is given "mytool" as the program name. Across these cases, the first regular file
// whose name matches is written to dest, earlier directories and non-matching entries are passed
// over, and an entry's own path is never used as the place to write.
TEST_F(InstallTest, ExtractWritesOnlyToTheDestination) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string content;  // empty: an error is expected
    std::string error;
  };
  const Case cases[] = {
      {"first match wins, directories skipped",
       {{"tun2socks/", ""},
        {"docs/README.md", "r"},
        {"tun2socks/tun2socks", "one"},
        {"tun2socks-x", "two"}},
       "one",
       ""},
      {"name escaping the folder", {{"../../escaped/tun2socks-darwin-amd64", "esc"}}, "esc", ""},
      {"binName matches too", {{"bin/mytool", "mine"}}, "mine", ""},
      {"nothing matches",
       {{"README.md", "r"}, {"LICENSE", "l"}},
       "",
       "tun2socks binary not found in zip (entries: [README.md LICENSE])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = dir_ / "a" / "b" / "in.zip";
    std::filesystem::create_directories(zip.parent_path());
    writeZip(zip, c.entries);
    const auto dest = dir_ / "out" / "tun2socks";
    std::filesystem::create_directories(dest.parent_path());
    auto s = extractFromZip(zip.string(), "mytool", dest.string());
    if (c.content.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(readFile(dest), c.content);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "escaped"));
    // Clears the output folder, so each case starts with no file at dest.
    std::filesystem::remove_all(dir_ / "out");
  }
  // A zip that does not exist fails with an "open zip: " error instead of creating anything.
  auto missing = extractFromZip((dir_ / "none.zip").string(), "tun2socks", (dir_ / "x").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("open zip: "));
}

// The fixture put a tun2socks only in tun2socksDir_ on PATH. Setting PATH to the per-test
// directory, which holds none, makes the search come back empty.
TEST_F(InstallTest, FindsTun2SocksOnThePathAndDownloadAddresses) {
  // Nothing sits next to the test program, so the search path decides.
  EXPECT_EQ(findTun2Socks(), (tun2socksDir_ / "tun2socks").string());
  setenv("PATH", dir_.c_str(), 1);
  EXPECT_EQ(findTun2Socks(), "");

  EXPECT_EQ(tun2socksDownloadURL(settings_).url, site_.base() + kArchivePath);
  EXPECT_EQ(tun2socksDownloadURL(settings_).binName, "tun2socks");
  // An architecture with no release archive yields an empty URL instead of an error.
  settings_.arch = "mips";
  EXPECT_EQ(tun2socksDownloadURL(settings_).url, "");
}

// Runs the real program, which VESTRAL_BINARY_DIR must locate, from inside the per-test directory.
// It must find the tun2socks placed next to itself, report it as installed and exit 0 even with
// extra arguments.
TEST_F(InstallTest, CommandFindsItsOwnDirectory) {
  // The real program, copied into a directory that already holds a tun2socks.
  const char* bin = std::getenv("VESTRAL_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::filesystem::copy_file(std::filesystem::path(bin) / "src/cli/vestral", exe_);
  // Only the file's existence matters here, not its contents.
  std::ofstream(dir_ / "tun2socks") << "anything";
  const std::string command = exe_ + " install-tun extra args > " + (dir_ / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(readFile(dir_ / "out.txt"), "tun2socks already installed at " +
                                            (dir_ / "tun2socks").string() +
                                            "\nTo reinstall, remove it first and run again.\n");
}

}  // namespace
}  // namespace vestral::cli::macos
