// The seam's getifaddrs(3): the system's list copied into the seam's own.
#include <sys/types.h>
#include <sys/socket.h>

#include <ifaddrs.h>

#include "freebsd/host/host.h"
#include "freebsd/ifaddrs_copy.h"

namespace tarnwick::freebsd {
namespace {

class FreeBsdInterfaces : public platform::Interfaces {
 public:
  int getifaddrs(platform::IfAddrs** ifap) override {
    struct ::ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    int rc = CopyInterfaces(list, ifap);
    ::freeifaddrs(list);
    return rc;
  }
  void freeifaddrs(platform::IfAddrs* ifp) override { FreeInterfaces(ifp); }
};

}  // namespace

std::unique_ptr<platform::Interfaces> NewInterfaces() { return std::make_unique<FreeBsdInterfaces>(); }

}  // namespace tarnwick::freebsd
