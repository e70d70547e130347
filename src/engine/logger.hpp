// The tunnel engine's logger (prefix "vpnlib"), shared by every engine file.
#pragma once

#include "log/log.hpp"

namespace vestral::engine {

extern log::Logger logger;

// Sets the engine logger's threshold; visible at once to every task.
void SetLogLevel(log::Level level);

}  // namespace vestral::engine
