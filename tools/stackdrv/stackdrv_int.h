// Private to the stack driver's frame: the output sinks and the command
// dispatch.
#pragma once

#include <string>

// Clients of the local socket that get every event line.
void stackdrv_add_client(int fd);
void stackdrv_remove_client(int fd);

// Runs one command line (from standard input or a client).
void stackdrv_command(const std::string& line);

// Prints the --help text.
void stackdrv_print_help();
