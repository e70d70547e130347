// Compression of decoy answers, done the way nginx's gzip filter does it in Debian's stock
// configuration ("gzip on" and nothing else), so that the compressed bytes and where they are
// cut match nginx's.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace vestral::server {

// Whether an Accept-Encoding value asks for gzip, read as nginx reads it: "gzip" as a whole token
// (case-insensitive), without parameters or with a q that is not zero.
bool acceptsGzip(std::string_view acceptEncoding);

// nginx compresses only answers at least this long.
inline constexpr std::uint64_t kGzipMinLength = 20;

// How many encoders may hold zlib's state at once on one event loop, so that a flood of compressed
// answers nobody reads cannot grow the server without bound. Encoders beyond it wait: they are
// told when a slot may have come free through the callbacks waiting here. One loop's thread only.
class GzipSlots {
 public:
  // What one encoder holds at most: zlib's window and hash tables at their largest, its own
  // state, and the encoder's output buffer.
  static constexpr std::size_t kStateBytes = 272 * 1024;

  explicit GzipSlots(std::size_t capacity) : capacity_(capacity) {}
  GzipSlots(const GzipSlots&) = delete;
  GzipSlots& operator=(const GzipSlots&) = delete;

  bool tryTake();
  void give();
  std::size_t taken() const { return taken_; }

  // `wake` runs after each slot given back while registered under `key`; whoever it wakes
  // calls tryTake() again. Registering a key twice keeps one entry.
  using Wake = void (*)(void* key);
  void listen(void* key, Wake wake);
  void unlisten(void* key);

 private:
  std::size_t capacity_;
  std::size_t taken_ = 0;
  std::vector<std::pair<void*, Wake>> listeners_;
};

// One answer's body, compressed piece by piece as nginx passes it on: zlib at level 1 with a
// window and memory level sized down to the body's length, the file read kInputPiece bytes at a
// time, and after each piece only the full kOutputBuffer-byte buffers leave (the rest waits for
// the next piece). zlib's state exists only while a body is being compressed.
class GzipEncoder {
 public:
  static constexpr std::size_t kInputPiece = 32768;
  static constexpr std::size_t kOutputBuffer = 4096;

  // `slots`: what bounds encoders that live across waits; none for one compressed in one go.
  explicit GzipEncoder(std::uint64_t contentLength, GzipSlots* slots = nullptr);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Compresses `piece` and appends to `out` what nginx would send after it; `last`: the body
  // ends with this piece, and everything left goes out with the gzip trailer. False when zlib
  // fails.
  // Needs ready() first when the encoder has slots.
  bool feed(ByteView piece, bool last, Bytes& out);
  // Whether feed() may go on: the encoder holds a slot (taken now if one is free) or needs none.
  bool ready();
  bool finished() const { return finished_; }

 private:
  struct Zlib;
  // A slot held; given back when zlib's state goes (the body is done, or the encoder goes).
  struct Slot {
    GzipSlots* slots = nullptr;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release() {
      if (slots != nullptr) slots->give();
      slots = nullptr;
    }
  };
  GzipSlots* slots_;
  Slot slot_;  // declared before zlib_: the state is freed before the slot is given back
  std::unique_ptr<Zlib> zlib_;
  int windowBits_ = 15;
  int memLevel_ = 8;
  bool finished_ = false;
};

}  // namespace vestral::server
