#include "decoy.hpp"
#include "core/hex.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vestral::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuiltinPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, "
    "initial-scale=1\">\n<title>Welcome</title>\n"
    "<link rel=\"stylesheet\" "
    "href=\"/assets/main.css\">\n</head>\n<body>\n<main>\n<h1>Welcome</h1>\n"
    "<p>This site is under construction. Please check back soon.</p>\n</main>\n</body>\n</html>\n";

constexpr std::string_view kNotFoundPage =
    "<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>Not "
    "Found</h1>\n"
    "<p>The requested URL was not found on this server.</p>\n</body>\n</html>\n";

// A 1x1 transparent PNG.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string_view extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string contentTypeFor(std::string_view path) {
  const std::string_view ext = extension(path);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "application/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".xml") return "application/xml";
  return "application/octet-stream";
}

DecoyResponse notFound() {
  return {404, "text/html; charset=utf-8", std::string(kNotFoundPage), {}};
}

}  // namespace

std::string cleanPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return {};
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return {};
      const int hi = hexValue(target[i + 1]);
      const int lo = hexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\\') return {};
    out.push_back(c);
  }
  // No segment may climb out of the site.
  std::size_t pos = 0;
  while (pos <= out.size()) {
    const std::size_t next = out.find('/', pos);
    const std::string_view seg =
        std::string_view(out).substr(pos, next == std::string::npos ? next : next - pos);
    if (seg == "..") return {};
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

DecoySite::DecoySite(std::string root) {
  if (root.empty()) return;
  std::error_code ec;
  const fs::path canon = fs::canonical(root, ec);
  root_ = ec ? root : canon.string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool DecoySite::readFile(std::string_view target, DecoyResponse& out, std::size_t limit) const {
  if (root_.empty()) return false;
  const std::string path = cleanPath(target);
  if (path.empty()) return false;
  std::error_code ec;
  fs::path file = fs::path(root_) / fs::path(path).relative_path();
  if (fs::is_directory(file, ec)) file /= "index.html";
  const fs::path canon = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(canon, ec)) return false;
  // Symbolic links must not lead outside the site.
  const std::string c = canon.string();
  if (c.compare(0, root_.size(), root_) != 0 || (c.size() > root_.size() && c[root_.size()] != '/'))
    return false;
  const auto size = fs::file_size(canon, ec);
  if (ec || size > limit) return false;
  std::ifstream in(canon, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  out = {200, contentTypeFor(canon.string()), s.str(), {}};
  return true;
}

DecoyResponse DecoySite::respond(std::string_view method, std::string_view target) const {
  if (method != "GET" && method != "HEAD") {
    DecoyResponse r = {
        405,
        "text/html; charset=utf-8",
        "<!DOCTYPE html>\n<html>\n<head><title>405 Method Not Allowed</title></head>\n<body>\n"
        "<h1>Method Not Allowed</h1>\n</body>\n</html>\n",
        {{"Allow", "GET, HEAD"}}};
    return r;
  }
  DecoyResponse r;
  if (!root_.empty()) {
    if (readFile(target, r, 16 << 20)) return r;
    return notFound();
  }
  // The built-in site is the page and what it links to, the same bodies the raw carrier's GET
  // gets, so a browser sees one consistent site.
  const std::string path = cleanPath(target);
  static constexpr std::string_view kBuiltinPaths[] = {"/", "/index.html", "/assets/main.css",
                                                       "/favicon.ico", "/robots.txt"};
  for (auto p : kBuiltinPaths) {
    if (path == p) return cover(path);
  }
  return notFound();
}

DecoyResponse DecoySite::cover(std::string_view target) const {
  DecoyResponse r;
  if (readFile(target, r, 4096)) return r;
  const std::string path = cleanPath(target);
  const std::string_view ext = extension(path);
  if (ext == ".css") return {200, "text/css", "body{margin:0;font-family:sans-serif}\n", {}};
  if (ext == ".js") return {200, "application/javascript", "\"use strict\";\n", {}};
  if (ext == ".png" || ext == ".ico") {
    return {200,
            ext == ".png" ? "image/png" : "image/x-icon",
            std::string(reinterpret_cast<const char*>(kPixel), sizeof kPixel),
            {}};
  }
  if (path == "/robots.txt")
    return {200, "text/plain; charset=utf-8", "User-agent: *\nDisallow:\n", {}};
  if (ext == ".txt") return {200, "text/plain; charset=utf-8", "\n", {}};
  if (ext == ".xml") {
    return {200,
            "application/xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\"></urlset>\n",
            {}};
  }
  if (path == "/feed") {
    return {200,
            "application/rss+xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss "
            "version=\"2.0\"><channel><title>Updates</title>"
            "</channel></rss>\n",
            {}};
  }
  if (path.starts_with("/api/")) return {200, "application/json", "{\"status\":\"ok\"}", {}};
  return {200, "text/html; charset=utf-8", std::string(kBuiltinPage), {}};
}

std::string DecoySite::serialize(const DecoyResponse& r, bool headOnly, bool keepAlive) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                  r.status, reasonPhrase(r.status), httpDate(), r.contentType, r.body.size());
  for (const auto& [k, v] : r.extra) out += fmt::format("{}: {}\r\n", k, v);
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!headOnly) out += r.body;
  return out;
}

}  // namespace vestral::server
