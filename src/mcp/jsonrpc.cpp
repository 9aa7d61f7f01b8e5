// JSON-RPC messages: decoding a message, and encoding an answer in the
// fixed key order "jsonrpc", "id", "result", "error" (the contract is in
// jsonrpc.h).
#include "mcp/jsonrpc.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::mcp {

namespace json = base::json;

// Walks with its own stack: a value may be as deep as the parser allows.
base::Error Encodable(const json::Value& root) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case json::Kind::Number:
        if (double d = v->as_double(); !std::isfinite(d)) {
          return base::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
        }
        break;
      case json::Kind::Array:
        for (const json::Value& item : v->items()) todo.push_back(&item);
        break;
      case json::Kind::Object:
        for (const json::Member& m : v->members()) todo.push_back(&m.second);
        break;
      default:
        break;
    }
  }
  return base::Error();
}

bool HasID(const Request& req) { return req.id && *req.id != "null"; }

bool IsNotification(const Request& req) {
  return (!HasID(req) && !req.method.empty()) || (HasID(req) && req.method.empty());
}

base::Result<Request> DecodeRequest(std::string body) {
  Request req;
  req.text = std::move(body);
  auto parsed = json::Parse(req.text);
  if (!parsed.ok()) return parsed.error();
  req.message = std::move(parsed.value());
  const json::Value& v = req.message;
  if (v.is_null()) return req;
  if (!v.is_object()) return base::Errorf("cannot decode {} into a message", v.kind_name());
  // Text members by the record rules: absent or null leave them empty.
  json::ObjectReader members(v);
  members.Text("jsonrpc", req.jsonrpc);
  members.Text("method", req.method);
  if (auto err = members.error()) return err;
  if (const json::Value* id = v.Find("id")) req.id = std::string(req.raw(*id));
  return req;
}

std::string ErrorText(std::string_view message) {
  json::Value v = json::Value::Object();
  v.Set("error", std::string(message));
  return json::Write(v);
}

void AppendResponse(std::string& out, const Response& resp) {
  out += "{\"jsonrpc\":\"2.0\"";
  if (resp.id) {
    out += ",\"id\":";
    out += json::Compact(*resp.id);
  }
  if (resp.result) {
    out += ",\"result\":";
    out += *resp.result;
  }
  if (resp.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(resp.error->code);
    out += ",\"message\":";
    json::AppendString(out, resp.error->message);
    out += "}";
  }
  out += "}";
}

std::string EncodeResponse(const Response& resp) {
  std::string out;
  AppendResponse(out, resp);
  return out;
}

}  // namespace tarnwick::mcp
