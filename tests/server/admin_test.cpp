// vestral-server's operator commands run as the real executable: `check` on good and broken
// certificate set-ups, the URIs `uri` prints, and the file `genuser` rewrites.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "tls/test_pki.hpp"

namespace {

using namespace vestral::e2e;
using vestral::testing::CertFiles;
using vestral::testing::KeyType;
using vestral::testing::TestPki;

// The one user that config() writes into every file. The uri test writes it in upper case and
// expects it back in lower case.
constexpr const char* kUser = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

// What one run of the server binary left behind: its exit status and the full text of its standard
// output and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ServerAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the pid and the test name, so concurrent runs and different
    // tests never share files. TearDown removes the directory again.
    dir_ = fs::temp_directory_path() /
           fmt::format("vestral-admin-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // good_ names vpn.test first, and that is the name check and uri fall back to when --host is
    // not given.
    good_ = leaf("good", {"vpn.test", "alt.test"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A leaf of the test CA with its key readable by the owner alone, as a server's would be.
  CertFiles leaf(const std::string& name, std::vector<std::string> dns,
                 std::vector<std::string> ips = {},
                 std::chrono::hours validFor = std::chrono::hours(24 * 30)) {
    // The leaf is signed by the test CA with a P-256 key. Its key file is then set to mode 0600,
    // since check reports a key that every user can read.
    CertFiles f = pki_.leaf(name, KeyType::kP256, std::move(dns), std::move(ips), validFor);
    ::chmod(f.key.c_str(), 0600);
    return f;
  }

  fs::path writeConfig(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p;
  }
  // Every call overwrites the same server.json. extra is spliced in after the users array inside
  // the object, so it must begin with a comma.
  fs::path config(const CertFiles& f, const std::string& extra = {}) {
    return writeConfig(
        "server.json",
        fmt::format(R"({{"listen":"0.0.0.0:8443","cert":"{}","key":"{}","users":["{}"]{}}})",
                    f.cert, f.key, kUser, extra));
  }

  // SSL_CERT_FILE points the server at the test CA, so leaves from pki_ verify and a foreign leaf
  // does not. stdout and stderr go to files in dir_, and wait returns the exit status.
  Outcome run(std::vector<std::string> args) {
    Child c(VESTRAL_SERVER_BIN, std::move(args), {"SSL_CERT_FILE=" + pki_.caFile()}, dir_ / "out",
            dir_ / "err");
    const int status = c.wait();
    return {status, c.out(), c.err()};
  }

  TestPki pki_;
  fs::path dir_;
  CertFiles good_;
};

TEST_F(ServerAdmin, CheckListsEveryProblem) {
  // A second leaf for the same name: its key is paired below with good_'s certificate.
  const CertFiles otherKey = leaf("other", {"vpn.test"});
  // A negative validity period gives a certificate that has already expired.
  const CertFiles expired = leaf("expired", {"vpn.test"}, {}, std::chrono::hours(-1));
  // This leaf names only an IP address and no DNS name.
  const CertFiles ipOnly = leaf("ip", {}, {"127.0.0.1"});
  // A leaf that does not chain to the CA in SSL_CERT_FILE. Its key is also set to 0600, so the
  // only problem reported is verification.
  const CertFiles foreign = pki_.foreignLeaf("foreign", {"vpn.test"});
  ::chmod(foreign.key.c_str(), 0600);
  // A valid leaf whose key is then made readable by everyone with mode 0644.
  const CertFiles open = leaf("open", {"vpn.test"});
  ::chmod(open.key.c_str(), 0644);
  struct Case {
    const char* name;
    CertFiles files;
    std::vector<std::string> extraArgs;
    int status;
    std::string want;  // a line of standard output (status 0) or standard error
  };
  // want is a substring, not a whole line, wherever the line carries a date or a path that varies
  // between runs.
  const std::vector<Case> cases = {
      {"good",
       good_,
       {},
       0,
       "ok: 1 user, listen 0.0.0.0:8443, certificate for vpn.test valid until"},
      {"good, second name", good_, {"--host", "alt.test"}, 0, "certificate for alt.test"},
      {"key of another certificate",
       {good_.cert, otherKey.key},
       {},
       1,
       "  key: " + otherKey.key + " does not belong to the certificate in " + good_.cert + "\n"},
      {"expired", expired, {}, 1, "  cert: expired on "},
      {"wrong host",
       good_,
       {"--host", "other.test"},
       1,
       "  cert: does not name the host other.test (it names vpn.test, alt.test)\n"},
      {"address host", ipOnly, {"--host", "127.0.0.1"}, 0, "certificate for 127.0.0.1"},
      {"no DNS name and no --host", ipOnly, {}, 1, "  cert: names no DNS host"},
      {"unknown issuer",
       foreign,
       {},
       1,
       "  cert: the chain does not verify against the trusted roots, so clients will refuse it: "
       "self-signed certificate in certificate chain\n"},
      {"key readable by everyone",
       open,
       {},
       1,
       "  key: " + open.key + " can be read by every user (mode 0644)"},
      {"missing key file",
       {good_.cert, (dir_ / "none.pem").string()},
       {},
       1,
       "  key: cannot read a PEM private key from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // config rewrites server.json for each case, so the path in the error header is the same every
    // time.
    const fs::path cfg = config(c.files);
    std::vector<std::string> args = {"check", "-c", cfg.string()};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    if (c.status == 0) {
      EXPECT_NE(o.out.find(c.want), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
    } else {
      // Every failing case has exactly one problem, so stderr must begin with the config path
      // followed by ": 1 problem".
      EXPECT_TRUE(o.err.starts_with(cfg.string() + ": 1 problem\n")) << o.err;
      EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
  // Several problems at once are all listed.
  const Outcome both =
      run({"check", "-c", config({expired.cert, otherKey.key}).string(), "--host", "other.test"});
  // An expired certificate, a key from another leaf and a host the certificate does not name are
  // reported together as "3 problems", in the plural.
  EXPECT_EQ(both.status, 1);
  EXPECT_TRUE(both.err.starts_with(fs::path(dir_ / "server.json").string() + ": 3 problems\n"))
      << both.err;
  // A file the server would refuse is a problem of its own.
  const Outcome bad = run({"check", "-c", config(good_, R"(,"color":"red")").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(R"(config: "color": unknown key)"), std::string::npos) << bad.err;
}

TEST_F(ServerAdmin, UriPrintsOneUriPerUser) {
  const std::string second = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
  // The first user is written in upper case, and h2Path holds &, = and a space, to test case
  // folding and escaping in the printed URI.
  const fs::path cfg = writeConfig(
      "server.json",
      fmt::format(R"({{"listen":"[::]:9443","cert":"{}","key":"{}","users":["{}","{}"],)"
                  R"("h2Path":"/sync&x=1 y"}})",
                  good_.cert, good_.key, "6F1C2D3E-4A5B-4C6D-8E7F-901A2B3C4D5E", second));
  struct Case {
    std::vector<std::string> args;
    std::string firstUri;
  };
  // Without options, the host is the certificate's first DNS name and the port comes from listen;
  // transport defaults to h2 and fp to chrome. The path is percent-encoded, so "/sync&x=1 y"
  // becomes "/sync%26x%3D1%20y". With the raw transport there is no path, and an IPv6 host is put
  // in brackets.
  const Case cases[] = {
      {{},
       "vestral://vpn.test:9443/6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"
       "?transport=h2&fp=chrome&path=/sync%26x%3D1%20y"},
      {{"--host", "203.0.113.7", "--fp", "firefox", "--transport", "raw"},
       "vestral://203.0.113.7:9443/6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e?transport=raw&fp=firefox"},
      {{"--host", "2001:db8::1"},
       "vestral://[2001:db8::1]:9443/6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"
       "?transport=h2&fp=chrome&path=/sync%26x%3D1%20y"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"uri", "-c", cfg.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Both users get the same URI apart from the UUID, so the second expected line is made by
    // replacing the first user's UUID.
    const std::string secondUri =
        std::regex_replace(c.firstUri, std::regex("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e"), second);
    // One line per user, in the order of the config's users list.
    EXPECT_EQ(o.out, c.firstUri + "\n" + secondUri + "\n");
  }

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  // Each usage error exits with status 1, prints its message first and then the usage text,
  // checked below through "Operator commands:".
  const Refused refused[] = {
      {{"uri"}, "vestral-server uri: -c <config.json> is required\n"},
      {{"uri", "-c", cfg.string(), "--fp", "opera"},
       "vestral-server uri: unknown fingerprint profile opera (one of chrome, chrome156, edge, "
       "firefox, firefox153, random, safari)\n"},
      {{"uri", "-c", cfg.string(), "--transport", "quic"},
       "vestral-server uri: --transport must be raw or h2, not quic\n"},
      {{"uri", "-c", cfg.string(), "--host"}, "vestral-server uri: --host needs a value\n"},
      {{"check", "-c", cfg.string(), "--fp", "chrome"},
       "vestral-server check: unknown option --fp\n"},
  };
  for (const Refused& r : refused) {
    const Outcome o = run(r.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(r.err)) << o.err;
    EXPECT_NE(o.err.find("Operator commands:"), std::string::npos);
  }
  // Without --host the certificate has to name one.
  const CertFiles ipOnly = leaf("ip", {}, {"127.0.0.1"});
  // With an IP-only certificate and no --host, uri cannot pick a host, so it fails and tells the
  // user to give one.
  const Outcome noHost = run({"uri", "-c", config(ipOnly).string()});
  EXPECT_EQ(noHost.status, 1);
  EXPECT_NE(noHost.err.find("names no DNS host: give the host clients connect to with --host"),
            std::string::npos)
      << noHost.err;
}

TEST_F(ServerAdmin, GenuserAddsAUserAndKeepsTheFile) {
  // Users may start empty: genuser adds the first one.
  const std::string original =
      fmt::format(R"({{"listen":"127.0.0.1:8443","cert":"{}","key":"{}","users":[],"workers":2,)"
                  R"("holdMs":[0,10],"logLevel":"warn"}})",
                  good_.cert, good_.key);
  // The real file sits in its own etc directory, so the count at the end can see any temporary
  // file genuser leaves there.
  fs::create_directories(dir_ / "etc");
  const fs::path real = dir_ / "etc" / "server.json";
  std::ofstream(real) << original;
  ::chmod(real.c_str(), 0640);
  // Only root can chown the file to 65534. The owner checks further down run only in that case.
  const bool root = ::getuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  // Through a symbolic link, which stays one.
  const fs::path link = dir_ / "server.json";
  // genuser gets the link's path; the checks below show it rewrites the target and leaves the link
  // a link.
  fs::create_symlink(real, link);

  // The first user of a new installation also gets a random HTTP/2 path; the second keeps it.
  std::vector<std::string> added;
  std::vector<std::string> paths;
  // Two runs in a row: the first adds the first user and a new h2Path, and the second adds another
  // user and keeps that path.
  for (int i = 0; i < 2; ++i) {
    const Outcome o = run({"genuser", "-c", link.string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, fmt::format("added a user to {}; restart vestral-server to let it in\n",
                                 link.string()));
    std::smatch m;
    // The printed URI must carry a 36-character lower-case UUID and a path made of /api/ and 24
    // hex digits. The two groups are captured for the checks below.
    ASSERT_TRUE(std::regex_match(
        o.out, m,
        std::regex("vestral://vpn\\.test:8443/([0-9a-f-]{36})\\?transport=h2&fp=chrome&path=(/api/"
                   "[0-9a-f]{24})\n")))
        << o.out;
    added.push_back(m[1]);
    paths.push_back(m[2]);
  }
  EXPECT_NE(added[0], added[1]);
  EXPECT_EQ(paths[0], paths[1]);
  // The link is still a symbolic link, so the new content went into real rather than replacing the
  // link with a plain file.
  EXPECT_TRUE(fs::is_symlink(link));
  // The rewrite keeps the keys in their order and values such as workers and holdMs. It indents by
  // two spaces, appends h2Path last and ends with a newline.
  EXPECT_EQ(readFile(real),
            fmt::format("{{\n  \"listen\": \"127.0.0.1:8443\",\n  \"cert\": \"{}\",\n  \"key\": "
                        "\"{}\",\n  \"users\": [\n    \"{}\",\n    \"{}\"\n  ],\n  \"workers\": "
                        "2,\n  \"holdMs\": [\n    0,\n    10\n  ],\n  \"logLevel\": \"warn\",\n  "
                        "\"h2Path\": \"{}\"\n}}\n",
                        good_.cert, good_.key, added[0], added[1], paths[0]));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mode 0640 set before the runs survives the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // `uri` prints the same URIs.
  const Outcome uris = run({"uri", "-c", link.string()});
  EXPECT_NE(uris.out.find(added[1]), std::string::npos);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "etc")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A file the server would not load, or whose host is unknown, is left as it was.
  struct Refused {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    std::string err;
  };
  const CertFiles ipOnly = leaf("ip", {}, {"127.0.0.1"});
  // Each case is a config that genuser must refuse with status 1, without printing a URI and
  // without changing a byte of the file.
  const Refused refused[] = {
      {"users not a list",
       fmt::format(R"({{"cert":"{}","key":"{}","users":"x"}})", good_.cert, good_.key),
       {},
       "must be a list"},
      {"unknown key",
       fmt::format(R"({{"cert":"{}","key":"{}","users":[],"colour":1}})", good_.cert, good_.key),
       {},
       R"(would not load: config: "colour": unknown key)"},
      {"fractional number",
       fmt::format(R"({{"cert":"{}","key":"{}","users":[],"workers":1.5}})", good_.cert, good_.key),
       {},
       "workers"},
      {"not JSON", "{", {}, "genuser: " + (dir_ / "bad.json").string() + ": config: "},
      {"no host",
       fmt::format(R"({{"cert":"{}","key":"{}","users":[]}})", ipOnly.cert, ipOnly.key),
       {},
       "names no DNS host"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const fs::path bad = writeConfig("bad.json", r.text);
    std::vector<std::string> args = {"genuser", "-c", bad.string()};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(r.err), std::string::npos) << o.err;
    // The file still holds exactly the text written before the run.
    EXPECT_EQ(readFile(bad), r.text);
  }
}

}  // namespace
