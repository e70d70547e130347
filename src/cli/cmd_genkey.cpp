/*
 * Prints a newly generated UUID and where to add it in the server and client configs; a generation
 * error ends the command through fail().
 */
#include "auth/uuid.hpp"
#include "cli/cli.hpp"

namespace vestral::cli {

void cmdGenkey() {
  auto uuid = auth::GenerateUUID();
  if (!uuid) fail("failed to generate uuid: {}\n", uuid.error());
  fmt::print("Generated UUID: {}\n", uuid->String());
  fmt::print("\n");
  fmt::print("Add this UUID to your server config under \"users\".\n");
  fmt::print("Add this UUID to your client config under \"uuid\".\n");
}

}  // namespace vestral::cli
