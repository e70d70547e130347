// Header block fragments with Huffman padding trimmed: the result is never longer, a second pass
// finds nothing more to drop, and each string's surplus is a whole number of its own bytes. A
// fragment cut nowhere has no surplus across a cut; cut after every byte, all its surplus is.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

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
  check(!surplusAcross(input, {}));
  std::vector<std::size_t> everywhere(size);
  std::iota(everywhere.begin(), everywhere.end(), std::size_t{1});
  check(surplusAcross(input, everywhere) == trimmed.has_value());
  if (!trimmed) return 0;
  check(trimmed->size() < size);
  check(!trimHuffmanPadding(*trimmed));
  return 0;
}
