// TCP listening on a "host:port" text, for the connect command and the service.
#pragma once
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.hpp"

namespace vestral::engine {

// The error is the system's reason ("address already in use"), without the address.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> listenTcp(asio::any_io_executor ex,
                                                           const std::string& address);

}  // namespace vestral::engine
