// A storage volume as the ZFS listing reports it: a dataset, snapshot or
// volume with its space figures. A plain value owned by its holder; the
// system never writes it as JSON.
#pragma once

#include <cstdint>
#include <string>

#include "model/jail.h"
#include "model/types.h"

namespace tarnwick::model {

// "zvol" for a ZFS volume, "zfs-dataset" for a file system or snapshot.
using VolumeType = std::string;
// "healthy" is the only value the listing produces.
using HealthStatus = std::string;

struct Volume {
  Meta meta;  // id and name: the full dataset name
  VolumeType type;
  int64_t size_bytes = 0;  // used plus available
  int64_t used_bytes = 0;
  double usage_percent = 0;  // used / size * 100; 0 when size is 0
  std::string mountpoint;
  std::string compression;
  std::string encryption;
  EpochMs last_scrub_at = 0;
  HealthStatus health;
  std::string pool;  // the dataset name up to its first "/"
};

}  // namespace tarnwick::model
