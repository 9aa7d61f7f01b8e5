// Test helper: a whole audit trail verified by the check an operator runs
// (audit/verify.h), with the entries that passed kept for the test to read.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "audit/entry.h"
#include "audit/verify.h"

namespace tarnwick::testutil {}

namespace tarnwick::audit::testutil {

// Test helpers go by one name: in this library's tests, testutil:: finds
// the shared ones (tarnwick::testutil) as well as these.
using namespace ::tarnwick::testutil;

struct TrailCheck {
  std::string problem;  // empty when the whole chain holds; else "line N: why"
  size_t entries = 0;   // entries that passed
  std::vector<Entry> parsed;
};

inline TrailCheck VerifyTrail(const std::string& path) {
  TrailCheck out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.problem = "cannot open " + path;
    return out;
  }
  audit::TrailCheck check = audit::VerifyTrail(in, [&](const Entry& e) { out.parsed.push_back(e); });
  if (!check.problem.empty()) out.problem = "line " + std::to_string(check.line) + ": " + check.problem;
  out.entries = check.entries;
  return out;
}

}  // namespace tarnwick::audit::testutil
