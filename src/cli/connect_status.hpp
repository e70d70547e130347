// The connect command's live traffic line.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.hpp"

namespace vestral::cli {

// One redraw of the status line (no newline): rates are the bytes since the previous tick, which
// is one second ago, and 1 MB is 1,000,000 bytes. "↓" is what local clients received (BytesOut),
// "↑" what they sent (BytesIn).
std::string statusLine(const engine::StatusResponse& now, std::int64_t prevBytesOut,
                       std::int64_t prevBytesIn);

}  // namespace vestral::cli
