/*
 * Passes the arguments after the program's name to run_companion and exits with its result.
 */
#include <unistd.h>

#include "companion.hpp"

int main(int argc, char** argv) {
  nodefarm::runtime ctx;
  return nodefarm::run_companion({argv + 1, argv + argc}, ctx, ::isatty(STDOUT_FILENO) == 1);
}
