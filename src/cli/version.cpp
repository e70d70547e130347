#include "cli/cli.hpp"

namespace vestral::cli {

const std::string_view buildVersion = VESTRAL_BUILD_VERSION;

}  // namespace vestral::cli
