/*
 * Runs the program and turns an escaping std::exception into exit status 1.
 */
#include <exception>
#include <iostream>

#include "drovik/app.hpp"

int main(int argc, char* argv[]) {
  try {
    return drovik::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "drovik: unexpected error: " << error.what() << std::endl;
    return 1;
  }
}
