// One HTTPS GET into memory through the shared HTTPS client: redirects followed (https only),
// certificates verified (against SSL_CERT_FILE when set), bounded in size and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::cli::macos {

struct DownloadResult {
  enum class Outcome {
    kOk,
    kTransport,   // no answer: `error`
    kHttpStatus,  // an answer other than 200: `status`
    kCopy,        // the body of a 200 answer broke off or outgrew the limit: `error`
  };
  Outcome outcome = Outcome::kOk;
  long status = 0;
  std::string body;
  Error error{""};
};

DownloadResult downloadToMemory(std::string_view url, std::size_t maxBytes,
                                std::chrono::milliseconds timeout);

}  // namespace vestral::cli::macos
