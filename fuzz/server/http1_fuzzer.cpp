// What a stranger's first bytes after TLS reach: carrier detection, then HTTP/1.1 requests read
// from those bytes however the connection splits them, and the decoy's answers.
#include <cstdint>
#include <cstdlib>

#include "decoy.hpp"
#include "http1.hpp"

namespace {

using namespace vestral;
using namespace vestral::server;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> targets;
  bool failed = false;
  Bytes rest;
};

// Reads requests from `input` delivered in pieces of `chunk` bytes, as serveHttp1 does.
Outcome readAll(ByteView input, std::size_t chunk) {
  Outcome out;
  RequestReader reader;
  std::size_t fed = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.failed = true;
      return out;
    }
    if (*next) {
      const HttpRequest& req = **next;
      check(req.headLen >= 4 && !req.method.empty() && !req.target.empty());
      // Both framings at once is refused, so a chunked request announces no length.
      check(!req.chunked || req.header("content-length") == nullptr);
      out.targets.push_back(req.target);
      if (req.bodyUnread || req.http09) break;
      continue;
    }
    if (fed == input.size()) break;
    const std::size_t n = std::min(chunk, input.size() - fed);
    reader.feed(input.subspan(fed, n));
    fed += n;
  }
  if (!out.failed) {
    out.rest = reader.takeBuffered();
    // Unfed bytes belong after what the reader holds.
    out.rest.insert(out.rest.end(), input.begin() + static_cast<std::ptrdiff_t>(fed), input.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] % 64 + 1;
  const ByteView input(data + 1, size - 1);

  // A verdict, once given, holds for every longer prefix.
  for (bool alpnH2 : {false, true}) {
    Carrier first = Carrier::kNeedMore;
    for (std::size_t n = 0; n <= std::min<std::size_t>(input.size(), 32); ++n) {
      const Carrier c = detectCarrier(alpnH2, input.first(n));
      if (first != Carrier::kNeedMore) check(c == first);
      first = c;
    }
  }

  // However the bytes are split, the same requests come out and the same bytes are left over.
  const Outcome whole = readAll(input, input.size() + 1);
  const Outcome split = readAll(input, chunk);
  check(whole.failed == split.failed);
  check(whole.targets == split.targets);
  if (!whole.failed) check(whole.rest == split.rest);

  // The decoy answers every request it could be given, with a page of the right length.
  static const DecoySite site;
  static const Headers none;
  for (const auto& target : whole.targets) {
    const DecoyResponse r = site.respond({"GET", target, "h", &none});
    check(r.status != 0);
    check(r.file.empty() && (r.status == 304 || r.body.size() == r.contentLength));
    const auto path = normalizePath(target);
    check(!path || (*path)[0] == '/');
    check(!path || (path->find("/../") == std::string::npos && !path->ends_with("/..")));
  }
  return 0;
}
