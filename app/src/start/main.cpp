/*
 * Turns the command line into options and exits with run's status.
 */
#include "start/lib.h"

int main(int argc, char** argv) { return tomel::run(tomel::parse_options(argc, argv)); }
