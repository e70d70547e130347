// What the server shows to anything that is not a tunnel: a small static site, from a directory
// or built in, answered like an ordinary web server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http1.hpp"

namespace vestral::server {

struct DecoyResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  Headers extra;  // besides Date, Content-Type and Content-Length
};

class DecoySite {
 public:
  // `root` empty: the built-in page.
  explicit DecoySite(std::string root = {});

  // The answer to a request that is not a tunnel.
  DecoyResponse respond(std::string_view method, std::string_view target) const;
  // The answer to a raw carrier's GET: always 200, small enough for the client's 8 KiB buffer,
  // and shaped after the path so it looks like what was asked for.
  DecoyResponse cover(std::string_view target) const;

  // A complete HTTP/1.1 response; `headOnly` leaves the body out (HEAD).
  static std::string serialize(const DecoyResponse& r, bool headOnly, bool keepAlive);

 private:
  bool readFile(std::string_view target, DecoyResponse& out, std::size_t limit) const;

  std::string root_;  // canonical, without a trailing slash
};

// The path of a request target without query or fragment, percent-decoded. Empty when the
// target cannot name a file ("..", NUL, bad escapes).
std::string cleanPath(std::string_view target);

}  // namespace vestral::server
