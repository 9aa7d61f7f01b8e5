// The host's real file calls, as the entry point makes them, one for the
// whole test program.
#pragma once

#include <memory>

#include "platform/files.h"

namespace tarnwick::testutil {

inline platform::Files& HostFiles() {
  static const std::unique_ptr<platform::Files> files = platform::NewSystemFiles();
  return *files;
}

}  // namespace tarnwick::testutil
