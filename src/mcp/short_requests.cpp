// Which requests the HTTP engine may run on its I/O threads: those that
// answer from memory at once. Anything that may wait (a tool that touches
// the host, an event stream, a long-poll, a call whose audit entry must be
// flushed to disk first) runs on a thread of its own.
#include "base/json.h"
#include "mcp/server.h"

namespace tarnwick::mcp {

namespace {

// Methods of the streamable transport answered from memory.
bool ShortMethod(std::string_view method) {
  return method == "initialize" || method == "ping" || method == "tools/list" ||
         method.starts_with("notifications/");
}

}  // namespace

bool Server::shortRequest(const http::Request& r, std::string_view body) const {
  if (r.method == "OPTIONS") return true;
  if (r.method == "GET") return r.path == kHealthPath;
  if (r.method != "POST" || !StreamEnabled() || r.path != opts_.StreamPath) return false;
  auto msg = json::Parse(body);
  if (!msg.ok() || !msg->is_object()) return false;
  const json::Value* method = msg->Find("method");
  if (method == nullptr || !method->is_string()) return false;
  if (ShortMethod(method->as_string())) return true;
  if (method->as_string() != "tools/call") return false;
  // With a trail, every call waits for its entry to reach the disk.
  if (opts_.Audit) return false;
  const json::Value* params = msg->Find("params");
  const json::Value* name = params != nullptr && params->is_object() ? params->Find("name") : nullptr;
  return name != nullptr && name->is_string() && opts_.Tools && opts_.Tools->IsShort(name->as_string());
}

}  // namespace tarnwick::mcp
