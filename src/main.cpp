/*
 * Prints a fixed error to stderr and exits with status 1.
 */
#include <cstdio>

int main() {
  std::fprintf(stderr, "launcher error: not built yet\n");
  return 1;
}
