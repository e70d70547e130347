// What the two carriers put on the wire that both ends must agree on: the HTTP/2 tunnel path,
// the browser's User-Agent, the header values of a tunnel request, and the raw carrier's cover
// paths.
#pragma once

#include <array>
#include <string_view>

namespace vestral::wire {

// The default path of the HTTP/2 tunnel POST (the client's and the server's h2Path).
inline constexpr std::string_view kH2Path = "/api/v1/sync";

// The same for every fingerprint profile.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// Content-Type and Accept of the HTTP/2 tunnel request, and the server's answer.
inline constexpr std::string_view kHeaderContentType = "content-type";
inline constexpr std::string_view kHeaderAccept = "accept";
inline constexpr std::string_view kHeaderUserAgent = "user-agent";
inline constexpr std::string_view kTunnelContentType = "application/octet-stream";

// Paths of the raw carrier's GET, each as likely as the others.
inline constexpr std::array<std::string_view, 13> kCoverPaths = {
    "/",
    "/index.html",
    "/api/v1/status",
    "/assets/main.css",
    "/images/logo.png",
    "/favicon.ico",
    "/robots.txt",
    "/api/health",
    "/static/app.js",
    "/.well-known/security.txt",
    "/wp-content/themes/flavor/style.css",
    "/feed",
    "/sitemap.xml",
};

}  // namespace vestral::wire
