// One HTTPS GET streamed into a file through the shared HTTPS client: redirects followed (https
// only), certificates verified (against SSL_CERT_FILE when set), no overall time limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vestral::cli::macos {

struct DownloadResult {
  enum class Outcome {
    kOk,
    kTransport,   // no answer: `error`
    kHttpStatus,  // an answer other than 200: `status`
    kCreate,      // the file could not be created: `error`
    kCopy,        // the body broke off or could not be written: `error`
  };
  Outcome outcome = Outcome::kOk;
  long status = 0;
  std::uint64_t bytes = 0;
  Error error{""};
};

// The file is created (0666 before the umask, truncated) only for a 200 answer.
DownloadResult downloadToFile(std::string_view url, std::string_view path);

}  // namespace vestral::cli::macos
