// private_host ROOT -- PROGRAM [ARG...]: runs PROGRAM inside a private host
// over the fixture root ROOT (see private_host.h), so a black-box test can
// start the agent with fixture files at the host paths it reads.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "testutil/private_host.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: private_host ROOT -- PROGRAM [ARG...]\n");
    return 2;
  }
  std::string err = tarnwick::testutil::EnterPrivateHost(argv[1]);
  if (!err.empty()) {
    std::fprintf(stderr, "private_host: %s\n", err.c_str());
    return 1;
  }
  ::execv(argv[3], argv + 3);
  std::fprintf(stderr, "private_host: exec %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
