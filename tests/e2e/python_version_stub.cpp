// Stands in for Python in init's tests: answers `python -V` with a version that differs from
// the default and from any interpreter installed here. In text mode on Windows, as Python's own
// output is there.
#include <cstdio>

int main() {
  std::fputs("Python 3.12.7\n", stdout);
  return 0;
}
