#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/bytes.hpp"

namespace vestral::server {

// nginx's Huffman decoder takes a string whose padding after the last symbol is any run of ones
// short of the EOS code (up to 29 bits); nghttp2, which decodes for us, takes at most 7. These
// drop the surplus before nghttp2 sees it, leaving the decoded text as it was.

// How many whole bytes at the end of a Huffman-coded string are padding that can go: 0 when the
// padding is shorter than a byte, or when the string does not decode (it holds EOS, or its
// padding is not all ones), which nginx and nghttp2 refuse alike.
std::size_t huffmanSurplusPadding(ByteView coded);

// A header block fragment that starts at a representation, with the surplus padding of its
// Huffman strings dropped and their lengths encoded anew; the decoded fields, and so the dynamic
// table, are unchanged. A string that runs past the fragment's end, and everything after an
// integer longer than nginx reads, stay as they are. nullopt when there is nothing to drop.
std::optional<Bytes> trimHuffmanPadding(ByteView fragment);

// Whether `fragment`, were it cut at the offsets `cuts` (ascending) and each piece trimmed on its
// own, would keep surplus padding that trimming it whole drops: a string with surplus whose
// representation starts before a cut and that ends after it. A piece trimmed on its own starts
// at its first whole representation, and keeps a string that runs past its end.
bool surplusAcross(ByteView fragment, std::span<const std::size_t> cuts);

}  // namespace vestral::server
