/*
 * Hands the process arguments to quarvel::_main and returns its status.
 */
#include "quarvel/cli/entry.hpp"

int main(int argc, char** argv) { return quarvel::_main(argc, argv); }
