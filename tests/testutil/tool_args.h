// Tool arguments written as JSON text in tests, handed to a tool the way the
// dispatcher hands them: parsed once, as a value. Text that is not JSON is a
// mistake in the test and fails it at once.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "mcp/registry.h"

namespace tarnwick::testutil {

// `text` parsed; empty text stands for arguments not given (null).
inline base::json::Value Args(std::string_view text) {
  if (text.empty()) return base::json::Value();
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v.ok()) {
    ADD_FAILURE() << "tool arguments are not JSON: " << text << ": " << v.error().message();
    return base::json::Value();
  }
  return std::move(v.value());
}

// A tool handler called with its arguments as JSON text.
class TextTool {
 public:
  TextTool() = default;
  TextTool(mcp::ToolHandler handler) : handler_(std::move(handler)) {}  // NOLINT: stands for the handler

  base::Result<base::json::Value> operator()(std::string_view text) const { return handler_(Args(text)); }

 private:
  mcp::ToolHandler handler_;
};

}  // namespace tarnwick::testutil
