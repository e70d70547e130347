/*
 * Runs the raw carrier's opening exchange on a TLS connection. DialRawStream writes the GET, reads
 * into a fixed buffer until parseRawResponse yields a head, reads on to the announced body's end,
 * and returns the connection itself or, when tunnel bytes arrived past that end, a rawConn holding
 * them. rawConn serves those bytes before reading the connection and passes everything else
 * straight through. Every failure closes tlsConn.
 */
#include "carrier/raw_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vestral::carrier {

asio::awaitable<net::IoResult> rawConn::read(std::span<std::uint8_t> buf) {
  // A read returns only held bytes or only connection bytes, never both.
  if (offset_ < prefix_.size()) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    if (n > 0) std::memcpy(buf.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      // Releases the prefix once drained, so later reads go straight to the connection.
      prefix_ = Bytes();
      offset_ = 0;
    }
    co_return net::IoResult{n, std::nullopt};
  }
  co_return co_await conn_->read(buf);
}

asio::awaitable<net::IoResult> rawConn::writev(std::span<const ByteView> pieces) {
  if (auto* g = dynamic_cast<net::GatherWriter*>(conn_.get())) co_return co_await g->writev(pieces);
  Bytes joined;
  for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await conn_->write(joined);
}

asio::awaitable<Result<net::ConnPtr>> DialRawStream(net::ConnPtr tlsConn, std::string host,
                                                    std::string path, net::Deadline deadline,
                                                    const BrowserHttp* browser) {
  // Every failure path closes tlsConn before returning the error.
  const auto fail = [&](Error e) {
    tlsConn->close();
    return unexpected(std::move(e));
  };
  // One deadline bounds the write and every read that follows.
  if (deadline != net::kNoDeadline) tlsConn->setDeadline(deadline);
  const auto done = [&](net::ConnPtr result) -> Result<net::ConnPtr> {
    if (deadline != net::kNoDeadline) tlsConn->setDeadline(net::kNoDeadline);
    return result;
  };
  if (path.empty()) path = randomRawPath();
  const std::string request =
      browser ? navigationRequest(*browser, host, path) : buildRawRequest(host, path);
  if (auto w = co_await tlsConn->write(asBytes(request)); !w.ok()) {
    co_return fail(wrapf(std::move(*w.err), "raw: send HTTP GET"));
  }

  // Each read fills only the space left, so total never exceeds the limit.
  std::array<std::uint8_t, kRawResponseLimit> buf;  // only the bytes read are looked at
  std::size_t total = 0;
  RawResponseHead head;
  for (;;) {
    // Checked before reading so that the subspan handed to read is never empty.
    if (total >= buf.size())
      co_return fail(Error("raw: HTTP response too large or missing header terminator"));
    auto r = co_await tlsConn->read(std::span(buf).subspan(total));
    if (!r.ok()) co_return fail(wrapf(std::move(*r.err), "raw: read HTTP response"));
    total += r.n;
    // The whole received prefix is parsed again after each read.
    auto parsed = parseRawResponse(std::span(buf).first(total));
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (*parsed) {
      head = **parsed;
      break;
    }
  }
  // The body is never used; it only has to be consumed so the tunnel starts at the right byte.
  while (total < head.bodyEnd) {
    auto r = co_await tlsConn->read(std::span(buf).subspan(total));
    if (!r.ok()) co_return fail(wrapf(std::move(*r.err), "raw: read HTTP response body"));
    total += r.n;
  }
  // Nothing arrived past the body, so no wrapper is needed.
  if (total == head.bodyEnd) co_return done(tlsConn);
  // Bytes read beyond the body already belong to the tunnel stream.
  Bytes prefix(buf.begin() + static_cast<std::ptrdiff_t>(head.bodyEnd),
               buf.begin() + static_cast<std::ptrdiff_t>(total));
  co_return done(std::make_shared<rawConn>(tlsConn, std::move(prefix)));
}

}  // namespace vestral::carrier
