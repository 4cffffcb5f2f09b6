/*
 * Passes the process arguments on and returns the exit code.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return kx::cli::run_cli(argc, argv); }
