/*
 * Process entry point: passes the arguments to cli::run and returns its exit status.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return vestral::cli::run(argc, argv);
}
