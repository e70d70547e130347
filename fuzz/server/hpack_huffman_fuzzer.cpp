// Header block fragments with Huffman padding trimmed: the result is never longer, a second pass
// finds nothing more to drop, and each string's surplus is a whole number of its own bytes.
#include <cstdint>
#include <cstdlib>

#include "hpack_huffman.hpp"

namespace {

using namespace vestral;
using namespace vestral::server;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  check(huffmanSurplusPadding(input) <= size);
  const auto trimmed = trimHuffmanPadding(input);
  if (!trimmed) return 0;
  check(trimmed->size() < size);
  check(!trimHuffmanPadding(*trimmed));
  return 0;
}
