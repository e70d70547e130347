// The connect command's early word about the server: one tunnel set-up right after the banner,
// closed at once, so that a wrong address, certificate or identity shows up before the first
// application connection fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "engine/engine.hpp"
#include "log/log.hpp"

namespace vestral::cli {

// The step of a tunnel set-up that failed, as far as the user can act on it.
enum class ServerCheckFailure {
  kUnreachable,  // no TCP connection
  kTls,          // the TLS handshake, the certificate check included
  kRefused,      // TLS was up, but the carrier request or the tunnel handshake was not answered
};

ServerCheckFailure classifyServerCheckFailure(const Error& err);

struct ServerCheckReport {
  log::Level level;
  std::string text;
};

// The one line that reports a check: success with its time, or what failed and what to check.
ServerCheckReport describeServerCheck(const config::ClientConfig& cfg,
                                      const std::optional<Error>& failure,
                                      std::chrono::milliseconds took);

// Starts the check on the engine's loop; it logs its line when done and changes nothing else.
void startServerCheck(engine::Engine& engine);

}  // namespace vestral::cli
