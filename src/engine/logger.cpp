/*
 * Defines the engine's shared logger, which starts at info level.
 */
#include "engine/logger.hpp"

namespace vestral::engine {

log::Logger logger("vpnlib", log::LevelInfo);

void SetLogLevel(log::Level level) {
  logger.SetLevel(level);
}

}  // namespace vestral::engine
