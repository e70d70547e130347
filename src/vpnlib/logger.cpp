/*
 * One shared logger for the library, at info level until SetLogLevel changes it.
 */
#include "vpnlib/logger.hpp"

namespace vestral::vpnlib {

log::Logger logger("vpnlib", log::LevelInfo);

void SetLogLevel(log::Level level) {
  logger.SetLevel(level);
}

}  // namespace vestral::vpnlib
