// Process entry of the kavro executable.
#include <cstdio>

int main() {
  std::puts("kavro 0.0.9");
  return 0;
}
