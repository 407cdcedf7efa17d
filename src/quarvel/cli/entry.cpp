#include "quarvel/cli/entry.hpp"

#include "quarvel/util/console.hpp"

namespace quarvel {
int _main(int, char**) {
  print("quarvel v4.7.0");
  return 1;
}
}  // namespace quarvel
