/*
 * Runs one tunnel set-up against the configured server in the background and logs a single line
 * about it. startServerCheck spawns runServerCheck, detached, on the engine's loop. It dials a UDP
 * association to the loopback check address, times the dial, and closes the connection at once if
 * the dial worked. It then passes the error, if any, and the time to describeServerCheck. That
 * function picks the level and the advice text by classifying the error from the step names its
 * message carries.
 */
#include "cli/server_check.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "cli/cli.hpp"
#include "wire/address.hpp"
#include "wire/handshake.hpp"

namespace vestral::cli {

namespace {

// The check asks for a UDP association with the server's own loopback: the server sets up a
// socket for it and sends nothing anywhere before the stream is closed again.
constexpr std::array<std::uint8_t, 4> kCheckAddress = {127, 0, 0, 1};
constexpr std::uint16_t kCheckPort = 9;

// True when `step` occurs anywhere in the message; a message such as "connect: tcp dial
// example:443: refused" mentions "tcp dial ".
bool mentions(const Error& err, std::string_view step) {
  return err.message().find(step) != std::string::npos;
}

asio::awaitable<void> runServerCheck(engine::Engine& engine) {
  // The time covers the whole DialServer call, failed or not, but describeServerCheck prints it
  // only for a success.
  const auto start = std::chrono::steady_clock::now();
  auto dialed = co_await engine.DialServer(wire::kAddrIPv4,
                                           Bytes(kCheckAddress.begin(), kCheckAddress.end()),
                                           kCheckPort, wire::kCommandUdp);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::optional<Error> failure;
  if (dialed) {
    // Closing at once ends the association before anything is relayed; only the fact that the
    // set-up worked is used.
    dialed->obfsConn->close();
  } else {
    // The error is moved out because `dialed` is not used after this.
    failure = std::move(dialed.error());
  }
  const ServerCheckReport report = describeServerCheck(engine.config(), failure, took);
  logger.log(report.level, "{}", report.text);
}

}  // namespace

ServerCheckFailure classifyServerCheckFailure(const Error& err) {
  // Each step's error text stays in the message of every layer that wraps it.
  if (mentions(err, "tcp dial ")) return ServerCheckFailure::kUnreachable;
  if (mentions(err, "tls handshake")) return ServerCheckFailure::kTls;
  return ServerCheckFailure::kRefused;
}

ServerCheckReport describeServerCheck(const config::ClientConfig& cfg,
                                      const std::optional<Error>& failure,
                                      std::chrono::milliseconds took) {
  if (!failure) {
    return {log::LevelInfo, fmt::format("server check: {} reachable and authenticated in {} ms",
                                        cfg.Server, took.count())};
  }
  switch (classifyServerCheckFailure(*failure)) {
    case ServerCheckFailure::kUnreachable:
      return {log::LevelWarn,
              fmt::format("server check: {} unreachable ({}); check the server address and port "
                          "in the configuration, and that the server runs and is reachable",
                          cfg.Server, *failure)};
    case ServerCheckFailure::kTls:
      return {log::LevelWarn,
              fmt::format("server check: TLS with {} failed ({}); check that the server's "
                          "certificate is valid for \"{}\" and chains to a root this machine "
                          "trusts",
                          cfg.Server, *failure, cfg.ServerName)};
    case ServerCheckFailure::kRefused:
      break;
  }
  // kRefused breaks out of the switch and ends here. The HTTP/2 path is only named in the advice
  // when cfg.Transport is "h2".
  return {log::LevelWarn,
          fmt::format("server check: {} refused the tunnel handshake ({}); check the UUID (the "
                      "server must list it){} and that both clocks are right",
                      cfg.Server, *failure, cfg.Transport == "h2" ? ", the HTTP/2 path" : "")};
}

void startServerCheck(engine::Engine& engine) {
  // Detached, so nothing waits for the coroutine. `engine` is held by reference and must outlive
  // it, and its only effect is the log line.
  asio::co_spawn(engine.loop(), runServerCheck(engine), asio::detached);
}

}  // namespace vestral::cli
