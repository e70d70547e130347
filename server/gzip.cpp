#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vestral::server {

namespace {

// A q value as nginx reads it: 0 or 1, then optionally a dot and at most three digits; anything
// else reads as zero. Only whether it is zero matters.
bool nonZeroQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  int value = (q[0] - '0') * 100;
  if (q.size() == 1 || q[1] == ',' || q[1] == ' ') return value > 0;
  if (q[1] != '.') return false;
  int digits = 0;
  for (std::size_t i = 2; i < q.size(); ++i) {
    const char c = q[i];
    if (c == ',' || c == ' ') break;
    if (c < '0' || c > '9') return false;
    value += c - '0';
    ++digits;
  }
  return value > 0 && value <= 100 && digits <= 3;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool acceptsGzip(std::string_view ae) {
  constexpr std::string_view kGzip = "gzip";
  if (ae.size() < kGzip.size()) return false;
  if (ae.starts_with("gzip,")) return true;
  // The first "gzip" that starts the value, follows a comma or a space, or starts where the
  // search resumed after a "gzip" that did not qualify.
  std::size_t start = 0;
  std::size_t at = 0;
  for (;;) {
    for (at = start; at + kGzip.size() <= ae.size(); ++at) {
      if (equalsIgnoreCase(ae.substr(at, kGzip.size()), kGzip)) break;
    }
    if (at + kGzip.size() > ae.size()) return false;
    if (at == start || ae[at - 1] == ',' || ae[at - 1] == ' ') break;
    start = at + kGzip.size();
  }
  std::size_t p = at + kGzip.size();
  for (; p < ae.size(); ++p) {
    if (ae[p] == ',') return true;
    if (ae[p] == ';') break;
    if (ae[p] != ' ') return false;
  }
  if (p == ae.size()) return true;
  for (++p; p < ae.size(); ++p) {
    if (ae[p] == 'q' || ae[p] == 'Q') break;
    if (ae[p] != ' ') return false;
  }
  if (p == ae.size()) return true;
  ++p;  // past the q
  if (p + 2 > ae.size() || ae[p] != '=') return false;
  return nonZeroQuality(ae.substr(p + 1));
}

struct GzipEncoder::Zlib {
  z_stream stream{};
  std::array<std::uint8_t, kOutputBuffer> buffer{};
  std::size_t used = 0;  // of `buffer`, not yet sent

  ~Zlib() { deflateEnd(&stream); }
};

bool GzipSlots::tryTake() {
  if (taken_ >= capacity_) return false;
  ++taken_;
  return true;
}

void GzipSlots::give() {
  --taken_;
  // A listener may unlisten itself, or another, while being woken: wake a copy.
  const auto listeners = listeners_;
  for (const auto& [key, wake] : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), std::pair{key, wake}) != listeners_.end())
      wake(key);
  }
}

void GzipSlots::listen(void* key, Wake wake) {
  unlisten(key);
  listeners_.emplace_back(key, wake);
}

void GzipSlots::unlisten(void* key) {
  std::erase_if(listeners_, [key](const auto& l) { return l.first == key; });
}

GzipEncoder::GzipEncoder(std::uint64_t contentLength, GzipSlots* slots) : slots_(slots) {
  // nginx's sizing: the smallest window that still holds the whole body (zlib's usable window is
  // 262 bytes short of its size), and a memory level smaller by as many steps.
  if (contentLength > 0) {
    while (static_cast<std::int64_t>(std::min<std::uint64_t>(contentLength, 1 << 20)) <
           (std::int64_t{1} << (windowBits_ - 1)) - 262) {
      --windowBits_;
      --memLevel_;
    }
  }
}

GzipEncoder::~GzipEncoder() = default;

bool GzipEncoder::ready() {
  if (slots_ == nullptr || finished_ || slot_.slots != nullptr) return true;
  if (!slots_->tryTake()) return false;
  slot_.slots = slots_;
  return true;
}

bool GzipEncoder::feed(ByteView piece, bool last, Bytes& out) {
  if (finished_) return piece.empty();
  if (!ready()) return false;
  if (!zlib_) {
    zlib_ = std::make_unique<Zlib>();
    // zlib writes the gzip header and trailer itself (16 added to the window bits).
    if (deflateInit2(&zlib_->stream, 1, Z_DEFLATED, 16 + windowBits_, memLevel_,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      zlib_.reset();
      slot_.release();
      return false;
    }
  }
  Zlib& z = *zlib_;
  z.stream.next_in = const_cast<Bytef*>(piece.data());
  z.stream.avail_in = static_cast<uInt>(piece.size());
  for (;;) {
    z.stream.next_out = z.buffer.data() + z.used;
    z.stream.avail_out = static_cast<uInt>(z.buffer.size() - z.used);
    const int rc = deflate(&z.stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return false;
    z.used = z.buffer.size() - z.stream.avail_out;
    if (z.used == z.buffer.size()) {
      // A full buffer leaves now; zlib may have more for the next one.
      out.insert(out.end(), z.buffer.begin(), z.buffer.end());
      z.used = 0;
      continue;
    }
    if (rc == Z_STREAM_END) {
      out.insert(out.end(), z.buffer.begin(), z.buffer.begin() + static_cast<std::ptrdiff_t>(z.used));
      zlib_.reset();
      slot_.release();
      finished_ = true;
      return true;
    }
    if (z.stream.avail_in == 0 && !last) return true;
    if (rc == Z_BUF_ERROR) return false;  // no progress although input and room remain
  }
}

}  // namespace vestral::server
