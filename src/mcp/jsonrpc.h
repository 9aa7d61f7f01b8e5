// JSON-RPC 2.0 as the protocol server speaks it: the message and answer
// records, the error codes by name, and their decoding and encoding. Plain
// values and pure functions, safe from any thread.
//
// A message is parsed once: its "params" (and the "arguments" inside them)
// travel on as parsed values, whose source spans give their bytes exactly
// as sent where an answer or the audit trail must echo them. An answer's
// result is written once, as JSON text, by whoever makes it; encoding the
// answer only puts the pieces together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tarnwick::mcp {

// The error codes of JSON-RPC 2.0 that this server answers with.
namespace rpc {
inline constexpr int64_t kParseError = -32700;      // the body is not one JSON message
inline constexpr int64_t kInvalidRequest = -32600;  // JSON, but not a message this server takes
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
}  // namespace rpc

// One incoming message, parsed. It keeps the message's text, which the
// source spans of its values index, so it owns everything it refers to.
struct Request {
  std::string jsonrpc;
  std::optional<std::string> id;  // raw JSON text as sent, absent when missing; "null" is kept
  std::string method;
  std::string text;                // the message as received
  base::json::Value message;       // the message as parsed (null for "null")

  // "params" as parsed, or nullptr when the message has none.
  const base::json::Value* params() const { return message.is_object() ? message.Find("params") : nullptr; }
  // The bytes of a value of this message exactly as sent.
  std::string_view raw(const base::json::Value& v) const { return v.RawIn(text); }
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// One answer. At most one of result and error; neither in the empty answer
// to an initialisation notification.
struct Response {
  std::optional<std::string> id;      // raw JSON of the request's id
  std::optional<std::string> result;  // the result, written as compact JSON
  std::optional<RpcError> error;
};

// Whether the message carries an id for the transport check and the
// initialisation notifications: an "id" of null counts as none there. Every
// answer still echoes the id as received, null included.
bool HasID(const Request& req);

// Whether a message is not a request: no id and a method (a notification),
// or an id and no method (a client's answer to the server).
bool IsNotification(const Request& req);

// Decodes one message, parsing it once; null decodes to an empty message.
// Anything that is not an object of the message shape is an error.
base::Result<Request> DecodeRequest(std::string body);

// The first value JSON cannot hold (a number that is not finite), as the
// encoder names it; none for a value that can be written.
base::Error Encodable(const base::json::Value& v);

// The JSON object {"error": message}: the text of a tool's failure result
// and the body of the transports' HTTP errors.
std::string ErrorText(std::string_view message);

// The answer as compact JSON (without a line feed), appended to `out`.
void AppendResponse(std::string& out, const Response& resp);
// The same, as a text of its own.
std::string EncodeResponse(const Response& resp);

}  // namespace tarnwick::mcp
