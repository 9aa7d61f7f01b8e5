// A fresh, empty directory for one test: under $TARNWICK_TEST_TMP (CTest
// points it into the build tree) or else the system's temporary directory,
// with a random suffix, so tests running in parallel never share one. The
// path comes back with symbolic links resolved, as the code under test sees
// it after resolving its own paths. The caller removes the directory.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::testutil {

// Aborts when no directory can be made: no test that asked for one could
// mean anything without it.
inline std::string MakeTempDir(std::string_view prefix) {
  const char* base = std::getenv("TARNWICK_TEST_TMP");
  std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string templ = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", templ.c_str(), std::strerror(errno));
    std::abort();
  }
  return std::filesystem::canonical(templ).string();
}

}  // namespace tarnwick::testutil
