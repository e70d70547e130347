/*
 * Answers HTTP requests as a static web server would, from a directory on disk or from a built-in
 * table of small files. respond normalizes the target and looks up an Entry. It then picks a
 * directory index, a redirect, an error page or serveFile, which handles conditional headers and
 * single byte ranges, and marks gzip afterwards when the answer qualifies. Answers are plain
 * DecoyResponse values: serializeHead turns one into the status line and headers, and appendChunk
 * frames body pieces for chunked transfer. The static refusal helpers build the answers to
 * requests that could not be parsed.
 */
#include "decoy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "core/hex.hpp"
#include "gzip.hpp"
#include "wire/carrier_constants.hpp"

namespace vestral::server {
namespace {

namespace fs = std::filesystem;

// A plain aggregate rather than std::pair: tables of pairs built from string literals take the
// naming check minutes to walk.
struct TextPair {
  std::string_view key;
  std::string_view value;
};

// nginx's mime.types, by extension (sorted for lookup).
constexpr TextPair kMimeTypes[] = {
    {"3gp", "video/3gpp"},
    {"3gpp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"ai", "application/postscript"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/x-ms-bmp"},
    {"cco", "application/x-cocoa"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"deb", "application/octet-stream"},
    {"der", "application/x-x509-ca-cert"},
    {"dll", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ear", "application/java-archive"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"exe", "application/octet-stream"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"hqx", "application/mac-binhex40"},
    {"htc", "text/x-component"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"img", "application/octet-stream"},
    {"iso", "application/octet-stream"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"jar", "application/java-archive"},
    {"jardiff", "application/x-java-archive-diff"},
    {"jng", "image/x-jng"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"kar", "audio/midi"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/x-m4a"},
    {"m4v", "video/x-m4v"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mml", "text/mathml"},
    {"mng", "video/x-mng"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/octet-stream"},
    {"msm", "application/octet-stream"},
    {"msp", "application/octet-stream"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pdb", "application/x-pilot"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-x509-ca-cert"},
    {"pl", "application/x-perl"},
    {"pm", "application/x-perl"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"prc", "application/x-pilot"},
    {"ps", "application/postscript"},
    {"ra", "audio/x-realaudio"},
    {"rar", "application/x-rar-compressed"},
    {"rpm", "application/x-redhat-package-manager"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"run", "application/x-makeself"},
    {"sea", "application/x-sea"},
    {"shtml", "text/html"},
    {"sit", "application/x-stuffit"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tcl", "application/x-tcl"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tk", "application/x-tcl"},
    {"ts", "video/mp2t"},
    {"txt", "text/plain"},
    {"war", "application/java-archive"},
    {"wasm", "application/wasm"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"xpi", "application/x-xpinstall"},
    {"xspf", "application/xspf+xml"},
    {"zip", "application/zip"},
};

// The built-in home page refers to /assets/main.css, /static/app.js and /images/logo.png, which
// the built-in table also serves, so a client fetching them gets 200.
constexpr std::string_view kBuiltinIndex =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Welcome</title>\n<link rel=\"stylesheet\" href=\"/assets/main.css\">\n"
    "<script src=\"/static/app.js\" defer></script>\n</head>\n<body>\n<main>\n"
    "<img src=\"/images/logo.png\" alt=\"\" width=\"1\" height=\"1\">\n<h1>Welcome</h1>\n"
    "<p>This site is under construction. Please check back soon.</p>\n</main>\n</body>\n</html>\n";

// A 1x1 transparent PNG.
constexpr std::string_view kPixelText(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\x0dIDATx\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The built-in site: the cover paths as ordinary files, each far below the client's 8 KiB buffer.
constexpr TextPair kBuiltinFiles[] = {
    {"/index.html", kBuiltinIndex},
    {"/api/v1/status", "{\"status\":\"ok\"}\n"},
    {"/api/health", "{\"status\":\"ok\"}\n"},
    {"/assets/main.css", "body{margin:0;font-family:sans-serif}\nmain{max-width:40em;margin:auto}\n"},
    {"/images/logo.png", kPixelText},
    {"/favicon.ico", kPixelText},
    {"/robots.txt", "User-agent: *\nDisallow:\n"},
    {"/static/app.js", "\"use strict\";\n"},
    {"/.well-known/security.txt",
     "Contact: mailto:webmaster@localhost\nExpires: 2030-12-31T23:00:00.000Z\n"},
    {"/wp-content/themes/flavor/style.css", "/*\nTheme Name: Flavor\n*/\nbody{color:#222}\n"},
    {"/feed",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Updates"
     "</title></channel></rss>\n"},
    {"/sitemap.xml",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"></urlset>\n"},
};

// Tried in this order for a path ending in "/"; the first that is a regular file is served.
constexpr std::string_view kIndexNames[] = {"index.html", "index.htm", "index.nginx-debian.html"};

// The extension is the text after the last dot of the last segment, lowercased: "/a.b/README" gets
// application/octet-stream and "/Logo.PNG" gets image/png. lower_bound needs kMimeTypes sorted by
// key in byte order.
std::string_view contentTypeFor(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto* it = std::lower_bound(std::begin(kMimeTypes), std::end(kMimeTypes), ext,
                                    [](const auto& e, const std::string& x) { return e.key < x; });
  if (it == std::end(kMimeTypes) || it->key != ext) return "application/octet-stream";
  return it->value;
}

bool isGetOrHead(std::string_view m) {
  return m == "GET" || m == "HEAD";
}

// Error answers are always text/html with the generated page as body; `close` makes serializeHead
// send "Connection: close".
DecoyResponse errorResponse(int status, bool close = false) {
  DecoyResponse r;
  r.status = status;
  r.contentType = "text/html";
  r.body = errorPageBody(status);
  r.contentLength = r.body.size();
  r.closeConnection = close;
  return r;
}

// A single "bytes=first-last", "bytes=first-" or "bytes=-suffix" range within `size`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> singleRange(std::string_view spec,
                                                                    std::uint64_t size) {
  // Several ranges (any comma) and units other than bytes are refused; a refused range makes
  // serveFile send the whole file with 200.
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos) return std::nullopt;
  spec.remove_prefix(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Digits only, so "+5" or " 5" fail before from_chars; a value past the uint64 range makes
  // from_chars fail.
  auto number = [](std::string_view d, std::uint64_t& out) {
    if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return ec == std::errc();
  };
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Suffix form: "bytes=-500" on 1000 bytes gives 500 to 999, and a suffix longer than the file,
  // "bytes=-5000", gives 0 to 999; "bytes=-0" and an empty file are refused.
  if (dash == 0) {
    if (!number(spec.substr(1), b) || b == 0 || size == 0) return std::nullopt;
    return std::pair{size - std::min(b, size), size - 1};
  }
  // A start at or past the end is refused; "bytes=200-" runs to size - 1, and an end past the file
  // is cut, "bytes=0-5000" on 1000 bytes giving 0 to 999.
  if (!number(spec.substr(0, dash), a) || a >= size) return std::nullopt;
  if (dash + 1 == spec.size()) return std::pair{a, size - 1};
  if (!number(spec.substr(dash + 1), b) || b < a) return std::nullopt;
  return std::pair{a, std::min(b, size - 1)};
}

// Names are compared exactly, so callers pass lowercase names and the request's names must already
// be lowercase; the first header with the name wins, and a null list means no headers.
const std::string* findHeader(const DecoyRequest& req, std::string_view name) {
  if (req.headers == nullptr) return nullptr;
  for (const auto& [k, v] : *req.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// nginx's gzip filter in its stock settings: text/html answers of at least 20 bytes with status
// 200, 403 or 404, to HTTP/1.1 or later clients that accept gzip and came through no proxy.
bool gzipApplies(const DecoyRequest& req, int status, std::string_view contentType,
                 std::uint64_t contentLength) {
  // Takes the plain answer's status and length; respond calls it after respondPlain, and serveFile
  // calls it before deciding on a range.
  if (status != 200 && status != 403 && status != 404) return false;
  if (contentType != "text/html" || contentLength < kGzipMinLength || !req.http11) return false;
  const std::string* ae = findHeader(req, "accept-encoding");
  return ae != nullptr && acceptsGzip(*ae) && findHeader(req, "via") == nullptr;
}

// Whether a list of entity tags in If-Match (`weak` false) or If-None-Match (`weak` true) names
// `etag`, read as nginx reads it.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // "*" matches any entity in both headers.
  if (list == "*") return true;
  std::size_t p = 0;
  const auto skipWhile = [&](std::string_view set) {
    while (p < list.size() && set.find(list[p]) != std::string_view::npos) ++p;
  };
  while (p < list.size()) {
    // For If-None-Match a "W/" prefix is skipped so a weak tag equals the strong one; for If-Match
    // it stays, so W/"x" does not match "x".
    if (weak && list.size() - p > 2 && list.substr(p, 2) == "W/") p += 2;
    // Fewer bytes left than the tag means no later entry can match either.
    if (etag.size() > list.size() - p) return false;
    // A matching prefix counts only when followed by optional blanks and then a comma or the end;
    // for the list "\"a-1\", \"b-2\"" the tag "\"b-2\"" matches on the second pass.
    if (list.substr(p, etag.size()) == etag) {
      p += etag.size();
      skipWhile(" \t");
      if (p == list.size() || list[p] == ',') return true;
    }
    while (p < list.size() && list[p] != ',') ++p;
    // Otherwise skip to the next comma and then past commas and blanks to the start of the next
    // entry.
    skipWhile(" \t,");
  }
  return false;
}

// What the filter does to the headers: the entity changes, so its ETag turns weak and ranges of
// it are no longer offered.
void markGzip(DecoyResponse& r) {
  // `gzip` makes serializeHead leave out Content-Length, since the compressed length is not known
  // here.
  r.gzip = true;
  Headers kept;
  for (auto& [k, v] : r.trailing) {
    if (k == "Accept-Ranges") continue;
    // A strong tag "\"ff-10\"" becomes W/"ff-10"; a tag already weak is kept as it is.
    if (k == "ETag" && v.starts_with('"')) v = "W/" + v;
    kept.emplace_back(std::move(k), std::move(v));
  }
  kept.emplace_back("Content-Encoding", "gzip");
  r.trailing = std::move(kept);
}

}  // namespace

// Each non-empty piece is framed as hex length, CRLF, data and CRLF, so 26 bytes start with
// "1a\r\n"; an empty piece writes nothing, as a zero-size chunk would end the body, and `last`
// appends the terminating zero chunk.
void appendChunk(std::string& out, ByteView data, bool last) {
  if (!data.empty()) {
    out += fmt::format("{:x}\r\n", data.size());
    out += asText(data);
    out += "\r\n";
  }
  if (last) out += "0\r\n\r\n";
}

// kMissing also covers paths that lead outside the root; `content` views a string from the static
// table, so it outlives the Entry.
struct DecoySite::Entry {
  enum class Kind { kMissing, kFile, kDirectory } kind = Kind::kMissing;
  std::string path;  // request path of the file
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string diskPath;      // a directory site's file
  std::string_view content;  // a built-in file
};

// Unlisted codes, 494 and 497 among them, get the 500 text; errorPageBody replaces the text for
// those two.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Not Allowed";
    case 412:
      return "Precondition Failed";
    case 414:
      return "Request-URI Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

// Title and heading are the status and reason, e.g. "404 Not Found", and the last line shows
// kServerName; every line ends with CRLF.
std::string errorPageBody(int status) {
  // nginx's special codes 494 and 497 show as 400 with a line of their own.
  std::string title = fmt::format("{} {}", status, reasonPhrase(status));
  std::string extra;
  if (status == 494 || status == 497) {
    const std::string_view why = status == 494 ? "Request Header Or Cookie Too Large"
                                               : "The plain HTTP request was sent to HTTPS port";
    title = fmt::format("400 {}", why);
    extra = fmt::format("<center>{}</center>\r\n", why);
  }
  const std::string heading =
      status == 494 || status == 497 ? "400 Bad Request" : fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "<html>\r\n<head><title>{}</title></head>\r\n<body>\r\n<center><h1>{}</h1></center>\r\n{}"
      "<hr><center>{}</center>\r\n</body>\r\n</html>\r\n",
      title, heading, extra, kServerName);
}

// Cuts the query, percent-decodes, then resolves segments: "/a/./b/../c%2Fd?x" decodes to
// "/a/./b/../c/d" and becomes "/a/c/d". A decoded slash is treated as a separator.
std::optional<std::string> normalizePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // A "%" needs two hex digits after it; "%4" at the end or "%zz" rejects the whole target,
      // which respondPlain answers with 400.
      if (i + 2 >= target.size() || hexValue(target[i + 1]) < 0 || hexValue(target[i + 2]) < 0)
        return std::nullopt;
      c = static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    }
    // A NUL byte, raw or decoded from "%00", is refused, so the path carries none into the C file
    // calls in lookup.
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  std::vector<std::string_view> segments;
  std::string_view rest(decoded);
  // Recorded before resolving, so "/a/b/.." becomes "/a/" and keeps its trailing slash, which
  // decides directory handling in respondPlain.
  const bool dirLike = rest.ends_with('/') || rest.ends_with("/.") || rest.ends_with("/..");
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    const std::size_t next = rest.find('/');
    const std::string_view seg = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." above the root is refused rather than clamped, so "/../x" gets 400.
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) out += "/" + std::string(seg);
  // An empty result, as from "/" or "/a/..", becomes the root "/".
  if (out.empty() || dirLike) out += "/";
  return out;
}

// builtinTime_ is the construction time, used as every built-in file's mtime, so their ETag and
// Last-Modified stay the same for the life of the process.
DecoySite::DecoySite(std::string root, unsigned short port)
    : builtinTime_(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()),
      port_(port) {
  if (root.empty()) return;
  std::error_code ec;
  // The root is canonicalized so lookup's prefix test compares resolved paths; if that fails the
  // text is kept. Trailing slashes are dropped, "/srv/site/" becoming "/srv/site", but "/" stays.
  const fs::path canon = fs::canonical(root, ec);
  root_ = ec ? root : canon.string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

DecoySite::Entry DecoySite::lookup(const std::string& path) const {
  Entry e;
  e.path = path;
  if (root_.empty()) {
    // An exact match is a file; otherwise the path is a directory when some built-in path lies
    // below it, so "/api" and "/api/" are directories because of "/api/health", and "/" is one
    // since every path begins with "/".
    for (const auto& [p, content] : kBuiltinFiles) {
      if (p == path) {
        e.kind = Entry::Kind::kFile;
        e.size = content.size();
        e.mtime = builtinTime_;
        e.content = content;
        return e;
      }
      const std::string_view dir = path.ends_with('/') ? std::string_view(path).substr(0, path.size() - 1)
                                                       : std::string_view(path);
      if (p.starts_with(dir) && p.size() > dir.size() && p[dir.size()] == '/')
        e.kind = Entry::Kind::kDirectory;
    }
    return e;
  }
  // Paths from normalizePath begin with "/", so the result names a path under root_.
  const std::string full = root_ + path;
  struct stat st{};
  // stat follows symbolic links, so a link to a file counts as a file.
  if (::stat(full.c_str(), &st) != 0) return e;
  // Symbolic links must not lead outside the site.
  std::error_code ec;
  const std::string canon = fs::canonical(full, ec).string();
  // The canonical path must be the root itself or begin with root plus "/"; the slash keeps
  // "/srv/site2" out for root "/srv/site".
  if (ec || (canon != root_ && !canon.starts_with(root_ + "/"))) return e;
  if (S_ISDIR(st.st_mode)) {
    e.kind = Entry::Kind::kDirectory;
  } else if (S_ISREG(st.st_mode) && !path.ends_with('/')) {
    e.kind = Entry::Kind::kFile;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = st.st_mtim.tv_sec;
    e.diskPath = canon;
  }
  return e;
}

DecoyResponse DecoySite::respond(const DecoyRequest& req) const {
  // Gzip is decided on the finished plain answer, so error pages qualify as well as files.
  DecoyResponse r = respondPlain(req);
  if (gzipApplies(req, r.status, r.contentType, r.contentLength)) markGzip(r);
  return r;
}

DecoyResponse DecoySite::respondPlain(const DecoyRequest& req) const {
  // These two methods are refused before the path is read, and the connection is closed.
  if (req.method == "TRACE" || req.method == "CONNECT") return errorResponse(405, true);
  const auto path = normalizePath(req.target);
  if (!path) return errorResponse(400, true);
  const Entry e = lookup(*path);
  // For a path ending in "/": anything but a directory gets 404; without an index file, GET, HEAD
  // and POST get 403 and other methods 405.
  if (path->ends_with('/')) {
    if (e.kind != Entry::Kind::kDirectory) return errorResponse(404);
    for (auto name : kIndexNames) {
      const Entry index = lookup(*path + std::string(name));
      if (index.kind == Entry::Kind::kFile) return serveFile(index, req);
    }
    return errorResponse(isGetOrHead(req.method) || req.method == "POST" ? 403 : 405);
  }
  if (e.kind == Entry::Kind::kFile) return serveFile(e, req);
  if (e.kind == Entry::Kind::kMissing) return errorResponse(404);
  DecoyResponse r = errorResponse(301);
  const std::string_view host = req.host.empty() ? std::string_view("localhost") : req.host;
  const std::size_t query = req.target.find('?');
  const std::string port = port_ == 443 ? std::string() : fmt::format(":{}", port_);
  const std::string_view args =
      query == std::string_view::npos ? std::string_view() : req.target.substr(query);
  r.location = fmt::format("https://{}{}{}/{}", host, port, *path, args);
  return r;
}

DecoyResponse DecoySite::serveFile(const Entry& e, const DecoyRequest& req) const {
  // Only GET and HEAD are served; any other method on an existing file, POST included, gets 405.
  if (!isGetOrHead(req.method)) return errorResponse(405);
  DecoyResponse r;
  r.lastModified = httpDate(e.mtime);
  // Made of mtime and size in lowercase hex: mtime 255 and size 16 give "\"ff-10\"".
  const std::string etag = fmt::format("\"{:x}-{:x}\"", e.mtime, e.size);
  const auto header = [&](std::string_view name) { return findHeader(req, name); };
  // Preconditions, as nginx checks them: a failed If-Unmodified-Since or If-Match ends in 412,
  // and the answer is 304 when every If-Modified-Since and If-None-Match given says so.
  const std::string* ius = header("if-unmodified-since");
  const std::string* im = header("if-match");
  // An unparsable If-Unmodified-Since reads as -1, below any non-negative mtime, so it ends in
  // 412; that answer also sets closeAfter.
  if ((ius != nullptr && parseHttpDate(*ius).value_or(-1) < e.mtime) ||
      (im != nullptr && !etagListMatches(*im, etag, false))) {
    DecoyResponse failed = errorResponse(412);
    failed.closeAfter = true;
    return failed;
  }
  const std::string* inm = header("if-none-match");
  const std::string* ims = header("if-modified-since");
  // 304 needs at least one of the two headers, and each one given must agree: If-Modified-Since
  // must equal the mtime exactly, a later date does not count, and If-None-Match is compared
  // weakly.
  if ((inm != nullptr || ims != nullptr) &&
      (ims == nullptr || parseHttpDate(*ims) == e.mtime) &&
      (inm == nullptr || etagListMatches(*inm, etag, true))) {
    r.status = 304;
    // The 304 carries only the ETag and the Last-Modified set above, with no content type or body.
    r.trailing = {{"ETag", etag}};
    return r;
  }
  r.contentType = contentTypeFor(e.path);
  r.contentLength = e.size;
  r.trailing = {{"ETag", etag}, {"Accept-Ranges", "bytes"}};
  std::uint64_t offset = 0;
  // A compressed answer has no ranges: the range is ignored and the whole body goes out.
  const std::string* range = header("range");
  // Ranges apply to GET only, so HEAD always reports the full length; the gzip test uses status
  // 200 and the whole file's length.
  if (range != nullptr && req.method == "GET" &&
      !gzipApplies(req, r.status, r.contentType, r.contentLength)) {
    if (auto span = singleRange(*range, e.size)) {
      r.status = 206;
      offset = span->first;
      r.contentLength = span->second - span->first + 1;
      // The 206 drops Accept-Ranges and adds Content-Range: "bytes=0-99" on 1000 bytes gives
      // "bytes 0-99/1000" with contentLength 100.
      r.trailing = {{"ETag", etag},
                    {"Content-Range", fmt::format("bytes {}-{}/{}", span->first, span->second, e.size)}};
    }
  }
  // Built-in files are sliced into the body; disk files are sent from diskPath starting at
  // fileOffset, contentLength bytes long.
  if (e.diskPath.empty()) {
    r.body = std::string(e.content.substr(offset, r.contentLength));
  } else {
    r.file = e.diskPath;
    r.fileOffset = offset;
  }
  return r;
}

// 497 picks the page about a plain HTTP request; the status line itself says 400.
DecoyResponse DecoySite::plainHttpRefusal() {
  DecoyResponse r = errorResponse(497, true);
  r.status = 400;
  return r;
}

DecoyResponse DecoySite::refusal(BadRequest kind) {
  switch (kind) {
    case BadRequest::kHeaderTooLarge: {
      // 494 picks the page about oversized headers; the status line says 400.
      DecoyResponse r = errorResponse(494, true);
      r.status = 400;
      return r;
    }
    case BadRequest::kUriTooLarge:
      return errorResponse(414, true);
    case BadRequest::kVersion:
      return errorResponse(505, true);
    // Any other kind gets a plain 400 and the connection closes.
    default:
      return errorResponse(400, true);
  }
}

// Requests every cover path as a GET with no host and no headers and lists each that does not
// answer 200; `none` must outlive respond, since the request holds only a pointer to it.
std::vector<std::string> DecoySite::missingCoverPaths() const {
  std::vector<std::string> missing;
  const Headers none;
  for (auto path : wire::kCoverPaths) {
    const DecoyResponse r = respond({"GET", path, "", &none});
    if (r.status != 200) missing.emplace_back(path);
  }
  return missing;
}

std::string DecoySite::serializeHead(const DecoyResponse& r, bool keepAlive, bool chunked) {
  // Date is the current time at the moment the head is built.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nServer: {}\r\nDate: {}\r\n", r.status,
                                reasonPhrase(r.status), kServerName, httpDate());
  // hasBodyHeaders decides whether Content-Type goes out; a gzip answer also leaves out
  // Content-Length.
  if (r.hasBodyHeaders()) {
    out += fmt::format("Content-Type: {}\r\n", r.contentType);
    if (!r.gzip) out += fmt::format("Content-Length: {}\r\n", r.contentLength);
  }
  if (!r.lastModified.empty()) out += fmt::format("Last-Modified: {}\r\n", r.lastModified);
  if (!r.location.empty()) out += fmt::format("Location: {}\r\n", r.location);
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // The connection is kept open only when the caller asks for it and the answer does not require
  // closing.
  out += keepAlive && !r.closeConnection ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  for (const auto& [k, v] : r.trailing) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  return out;
}

}  // namespace vestral::server
