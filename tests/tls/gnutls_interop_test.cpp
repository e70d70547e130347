// A second, independent TLS stack as the server: GnuTLS's gnutls-serv in echo mode.
#include <gtest/gtest.h>

#include "net/loop.hpp"
#include "ssl_server.hpp"
#include "support/coro.hpp"
#include "test_pki.hpp"
#include "utlsdial/utlsdial.hpp"

namespace vestral::utlsdial {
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

}  // namespace
}  // namespace vestral::utlsdial
