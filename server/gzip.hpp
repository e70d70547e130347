// Compression of decoy answers, done the way nginx's gzip filter does it in Debian's stock
// configuration ("gzip on" and nothing else), so that the compressed bytes and where they are
// cut match nginx's.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.hpp"

namespace vestral::server {

// Whether an Accept-Encoding value asks for gzip, read as nginx reads it: "gzip" as a whole token
// (case-insensitive), without parameters or with a q that is not zero.
bool acceptsGzip(std::string_view acceptEncoding);

// nginx compresses only answers at least this long.
inline constexpr std::uint64_t kGzipMinLength = 20;

// One answer's body, compressed piece by piece as nginx passes it on: zlib at level 1 with a
// window and memory level sized down to the body's length, the file read kInputPiece bytes at a
// time, and after each piece only the full kOutputBuffer-byte buffers leave (the rest waits for
// the next piece). zlib's state exists only while a body is being compressed.
class GzipEncoder {
 public:
  static constexpr std::size_t kInputPiece = 32768;
  static constexpr std::size_t kOutputBuffer = 4096;

  explicit GzipEncoder(std::uint64_t contentLength);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses `piece` and appends to `out` what nginx would send after it; `last`: the body
  // ends with this piece, and everything left goes out with the gzip trailer. False when zlib
  // fails.
  bool feed(ByteView piece, bool last, Bytes& out);
  bool finished() const { return finished_; }

 private:
  struct Zlib;
  std::unique_ptr<Zlib> zlib_;
  int windowBits_ = 15;
  int memLevel_ = 8;
  bool finished_ = false;
};

}  // namespace vestral::server
