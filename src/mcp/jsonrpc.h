// JSON-RPC 2.0 as the protocol server speaks it: the message and answer
// records, the error codes by name, and their decoding and encoding. Plain
// values and pure functions, safe from any thread.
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

// One incoming message. Raw members hold the JSON text exactly as sent.
struct request {
  std::string jsonrpc;
  std::optional<std::string> id;      // absent when missing; "null" is kept
  std::string method;
  std::optional<std::string> params;  // absent when missing
};

struct rpcError {
  int64_t code = 0;
  std::string message;
};

// One answer. At most one of result and error; neither in the empty answer
// to an initialisation notification.
struct response {
  std::optional<std::string> id;  // raw JSON of the request's id
  std::optional<base::json::Value> result;
  std::optional<rpcError> error;
};

// Whether the message carries an id for the transport check and the
// initialisation notifications: an "id" of null counts as none there. Every
// answer still echoes the id as received, null included.
bool hasID(const request& req);

// Whether a message is not a request: no id and a method (a notification),
// or an id and no method (a client's answer to the server).
bool isNotification(const request& req);

// Decodes one message; null decodes to an empty message. Anything that is
// not an object of the message shape is an error.
base::Result<request> decodeRequest(std::string_view body);

// The first value JSON cannot hold (a number that is not finite), as the
// encoder names it; none for a value that can be written.
base::Error encodable(const base::json::Value& v);

// The JSON object {"error": message}: the text of a tool's failure result
// and the body of the transports' HTTP errors.
std::string ErrorText(std::string_view message);

// The answer as compact JSON (without a line feed). Fails only for a value
// JSON cannot hold (a number that is not finite).
base::Result<std::string> encodeResponse(const response& resp);

}  // namespace tarnwick::mcp
