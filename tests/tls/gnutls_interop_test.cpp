// A second, independent TLS stack as the server: GnuTLS's gnutls-serv in echo mode.
#include <gtest/gtest.h>

#include "net/loop.hpp"
#include "ssl_server.hpp"
#include "support/coro.hpp"
#include "test_pki.hpp"
#include "dialer/dialer.hpp"

namespace vestral::dialer {
namespace {

using testing::KeyType;

TEST(GnuTls, EveryProfileCompletesAndEchoes) {
  static testing::TestPki pki;
  testing::ScopedCertFile roots(pki.caFile());
  for (const KeyType key : {KeyType::kP256, KeyType::kRsa2048}) {
    const auto files = pki.leaf(fmt::format("gnutls{}", static_cast<int>(key)), key, {"tls.test"});
    testing::ChildServer server("gnutls-serv",
                                {"--echo", "--port={port}", "--x509certfile=" + files.cert, "--x509keyfile=" + files.key});
    ASSERT_TRUE(server.ready());
    for (const auto& [profile, _] : profileMap) {
      SCOPED_TRACE(fmt::format("{} key {}", profile, static_cast<int>(key)));
      net::runBlocking([&]() -> asio::awaitable<void> {
        Config cfg;
        cfg.ServerName = "tls.test";
        cfg.Profile = profile;
        auto conn = co_await Dial(server.address(), cfg);
        CO_ASSERT_TRUE(conn);
        // gnutls-serv echoes each record it reads; one record's worth is enough.
        const std::string line = fmt::format("hello from {}\n", profile);
        auto w = co_await (*conn)->write(asBytes(line));
        CO_ASSERT_TRUE(w.ok());
        std::string got;
        std::array<std::uint8_t, 256> buf{};
        while (got.size() < line.size()) {
          auto r = co_await (*conn)->read(buf);
          CO_ASSERT_TRUE(r.ok());
          got.append(reinterpret_cast<char*>(buf.data()), r.n);
        }
        EXPECT_EQ(got, line);
        (*conn)->close();
      }());
    }
  }
}

// gnutls-serv limited to TLS 1.2 and one suite per run; it also answers Firefox's
// record_size_limit and hands out a session ticket, which OpenSSL's tests do not both show.
TEST(GnuTls, Tls12EveryProfileWithEverySuite) {
  static testing::TestPki pki;
  testing::ScopedCertFile roots(pki.caFile());
  struct Case {
    KeyType key;
    const char* cipher;
    const char* group;
    std::uint16_t suite;
    std::uint16_t groupId;
  };
  const Case cases[] = {
      {KeyType::kP256, "AES-128-GCM", "X25519", 0xc02b, 0x001d},
      {KeyType::kP256, "AES-256-GCM", "SECP384R1", 0xc02c, 0x0018},
      {KeyType::kP256, "CHACHA20-POLY1305", "SECP256R1", 0xcca9, 0x0017},
      {KeyType::kRsa2048, "AES-128-GCM", "SECP256R1", 0xc02f, 0x0017},
      {KeyType::kRsa2048, "AES-256-GCM", "X25519", 0xc030, 0x001d},
      {KeyType::kRsa2048, "CHACHA20-POLY1305", "SECP384R1", 0xcca8, 0x0018},
  };
  for (const auto& c : cases) {
    const auto files = pki.leaf(fmt::format("gnutls12-{}", c.suite), c.key, {"tls.test"});
    const std::string priority = fmt::format(
        "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+{}:-GROUP-ALL:+GROUP-{}", c.cipher, c.group);
    testing::ChildServer server("gnutls-serv", {"--echo", "--port={port}", priority, "--x509certfile=" + files.cert,
                                                "--x509keyfile=" + files.key});
    ASSERT_TRUE(server.ready());
    for (const auto& [profile, _] : profileMap) {
      SCOPED_TRACE(fmt::format("{} {} {}", profile, c.cipher, c.group));
      net::runBlocking([&]() -> asio::awaitable<void> {
        Config cfg;
        cfg.ServerName = "tls.test";
        cfg.Profile = profile;
        auto conn = co_await Dial(server.address(), cfg);
        // The random hello draws its suites and groups and may leave out the one this server
        // is limited to; the server then rightly refuses.
        if (!conn && profile == "random" &&
            conn.error().message().ends_with("tls: server sent alert: handshake failure")) {
          co_return;
        }
        CO_ASSERT_TRUE(conn);
        EXPECT_EQ((*conn)->engine().version(), 0x0303);
        EXPECT_EQ((*conn)->engine().cipherSuite(), c.suite);
        EXPECT_EQ((*conn)->engine().group(), c.groupId);
        if (profile != "random") {  // which may not offer it
          EXPECT_TRUE((*conn)->engine().extendedMasterSecret());
        }
        const std::string line = fmt::format("hello over TLS 1.2 from {}\n", profile);
        auto w = co_await (*conn)->write(asBytes(line));
        CO_ASSERT_TRUE(w.ok());
        std::string got;
        std::array<std::uint8_t, 256> buf{};
        while (got.size() < line.size()) {
          auto r = co_await (*conn)->read(buf);
          CO_ASSERT_TRUE(r.ok());
          got.append(reinterpret_cast<char*>(buf.data()), r.n);
        }
        EXPECT_EQ(got, line);
        (*conn)->close();
      }());
    }
  }
}

}  // namespace
}  // namespace vestral::dialer
