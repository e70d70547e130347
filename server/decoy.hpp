// What the server shows to anything that is not a tunnel: a static site, from a directory or
// built in, answered as Debian's nginx answers in its stock configuration (try_files $uri $uri/
// =404, index files, its error pages, its headers and their order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http1.hpp"

namespace vestral::server {

inline constexpr std::string_view kServerName = "nginx/1.22.1";

struct DecoyResponse {
  int status = 200;
  std::string contentType;  // empty with contentLength: neither header (304)
  std::uint64_t contentLength = 0;
  std::string lastModified;  // empty: no header
  std::string location;      // empty: no header
  Headers trailing;          // after Connection: ETag, Accept-Ranges, Content-Range
  std::string body;          // the body when it is in memory ...
  std::string file;          // ... or the file it is streamed from, from `fileOffset`
  std::uint64_t fileOffset = 0;
  bool closeConnection = false;  // nginx ends the connection after this answer
  bool closeAfter = false;       // ... although the answer's Connection header says keep-alive
  // The body goes out gzip-compressed (Content-Encoding, no Content-Length); `contentLength`
  // stays the length before compression.
  bool gzip = false;

  bool hasBodyHeaders() const { return status != 304; }
};

struct DecoyRequest {
  std::string_view method;
  std::string_view target;
  std::string_view host;  // without port; empty: the server's own address
  const Headers* headers = nullptr;
  bool http11 = true;  // HTTP/1.1 or later: nginx compresses only for these
};

class DecoySite {
 public:
  // `root` empty: the built-in site. `port` goes into redirects when it is not 443.
  explicit DecoySite(std::string root = {}, unsigned short port = 443);

  DecoyResponse respond(const DecoyRequest& req) const;
  // The answer to a request refused before any lookup.
  static DecoyResponse refusal(BadRequest kind);
  // The answer to a plain HTTP request on the TLS port.
  static DecoyResponse plainHttpRefusal();
  // The cover paths the site lacks (a directory site may); each must answer 200 to a GET.
  std::vector<std::string> missingCoverPaths() const;

  void setPort(unsigned short port) { port_ = port; }
  // The status line and headers of an HTTP/1.1 answer; `chunked`: its body follows in chunks.
  static std::string serializeHead(const DecoyResponse& r, bool keepAlive, bool chunked = false);

 private:
  struct Entry;
  Entry lookup(const std::string& path) const;
  DecoyResponse respondPlain(const DecoyRequest& req) const;
  DecoyResponse serveFile(const Entry& e, const DecoyRequest& req) const;

  std::string root_;  // canonical, without a trailing slash; empty: built in
  std::int64_t builtinTime_;
  unsigned short port_;
};

// Appends `data` as one chunk of a chunked body (nothing when empty), and the last chunk after it
// when `last`.
void appendChunk(std::string& out, ByteView data, bool last);

// nginx's error page for a status, as its body.
std::string errorPageBody(int status);
std::string_view reasonPhrase(int status);
// The path of a request target without its query, percent-decoded, with "." and ".." segments
// resolved and repeated slashes merged. No value when it climbs above the root or holds NUL.
std::optional<std::string> normalizePath(std::string_view target);

}  // namespace vestral::server
