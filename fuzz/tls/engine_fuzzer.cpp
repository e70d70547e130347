// Arbitrary server bytes after a real ClientHello. The first input byte picks the profile and how
// the rest is cut into reads; the engine must fail cleanly or carry on, never misbehave.
#include <cstdint>
#include <cstring>

#include "tls/client_engine.hpp"
#include "tls/system_trust.hpp"

namespace {

using namespace vestral;

class FixedRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL) ;
    return {};
  }

 private:
  std::uint64_t state_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto profile = static_cast<tls::ProfileId>(data[0] % 5);
  const std::size_t chunk = 1 + (data[0] >> 3);  // 1..32 bytes per read, or everything
  FixedRandom random;
  tls::ClientEngine engine(tls::ClientSettings{.serverName = "fuzz.test", .alpn = std::nullopt, .insecure = false,
      .verifier = tls::systemTrust(), .clock = tls::systemClock()},
                           tls::makeHelloBuilder(profile, random), random);
  if (!engine.start()) return 0;
  Bytes out;
  engine.takeOutput(out);
  vestral::ByteView rest(data + 1, size - 1);
  std::uint8_t plain[4096];
  while (!rest.empty() && !engine.error()) {
    const std::size_t n = (data[0] & 4) ? rest.size() : std::min(chunk, rest.size());
    auto space = engine.inputSpace();
    if (space.empty()) {
      engine.readPlaintext(plain);
      continue;
    }
    const std::size_t m = std::min(n, space.size());
    std::memcpy(space.data(), rest.data(), m);
    rest = rest.subspan(m);
    (void)engine.commitInput(m);
    while (engine.readPlaintext(plain) > 0) {
    }
    engine.takeOutput(out);
  }
  return 0;
}
