// Entry point of tarnwick-jail; wiring comes with the service runtime.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::puts("0.2.20261004.4");
    return 0;
  }
  std::fputs("tarnwick-jail: the service runtime is not built yet\n", stderr);
  return 1;
}
