/*
 * Passes the process arguments to the startup code and returns its status.
 */
#include "cli/startup.hpp"

int main(int argc, char** argv) { return cli::startup::main_entry(argc, argv); }
