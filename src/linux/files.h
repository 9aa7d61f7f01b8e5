// The seam's files served by Linux's own calls: real, under the simulated
// host too (its state files) and in the tests. The entry point makes one
// for the process on Linux; FreeBSD's are served with the rest of its host
// (freebsd/host/files.cpp). Built only for Linux.
//
// The namespace is named after the system as FreeBSD's is; the build is
// ISO C++ without GNU extensions, where `linux` is no macro.
#pragma once

#include <memory>

#include "platform/files.h"

namespace tarnwick::linux {

std::unique_ptr<platform::Files> NewFiles();

}  // namespace tarnwick::linux
