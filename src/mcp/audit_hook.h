// What an audit entry of a tool call records: who acted and a summary of the
// arguments that never stores a secret. Full arguments are recorded only for
// tools the operator opted in, with sensitive members redacted; other tools
// get their top-level argument names. Every entry with arguments carries a
// keyed digest of their exact bytes, so two calls can be matched without
// storing what was sent. The hook, CallAuditor, fills and writes one entry
// per tool call; the functions it uses are pure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.h"
#include "audit/sink.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"
#include "mcp/request_context.h"

namespace tarnwick::mcp {

// Arguments longer than this are not recorded in full.
inline constexpr size_t kAuditMaxArgBytes = 65536;
// At most this many argument names are listed...
inline constexpr size_t kAuditMaxArgKeys = 64;
// ...each cut after this many bytes.
inline constexpr size_t kAuditMaxKeyBytes = 128;

// The audit hook of tool calls: one entry per call that names a tool,
// written through the trail before the call is answered. Without a trail it
// does nothing. A failed write is logged ("mcp: AUDIT WRITE FAILED for
// TOOL: ...") and never changes the call's answer. Never changes after
// construction; any number of threads record at once (the trail serialises
// its writes).
class CallAuditor {
 public:
  // `where` is the server's configured listen address, recorded as such;
  // `now` and `random` stamp and name each entry (both required with a
  // trail).
  CallAuditor(std::shared_ptr<audit::Writer> trail, std::vector<std::string> arguments_for, std::string where,
              base::Clock now, base::RandomSource random);

  bool enabled() const { return trail_ != nullptr; }

  // Records one call: the caller of `rc`, the tool, the raw arguments as
  // sent (none when the call had no "arguments"), the result word
  // ("success", "failure", "denied") and the reason of a failure or denial
  // (empty for a success). `parsed_args`, when given, is the arguments
  // already parsed.
  void Record(const RequestContext& rc, std::string_view tool, const std::optional<std::string_view>& raw_args,
              std::string_view result, std::string_view reason, const base::json::Value* parsed_args = nullptr) const;
  // Records the same without waiting for the disk: `then` runs once the
  // entry is durable or its write failed (at once without a trail), on this
  // thread or on the trail's writer thread, so it must be quick (see
  // audit::Writer::WriteThen). The entry is made before this returns.
  void RecordThen(const RequestContext& rc, std::string_view tool, const std::optional<std::string_view>& raw_args,
                  std::string_view result, std::string_view reason, const base::json::Value* parsed_args,
                  std::function<void()> then) const;

 private:
  audit::Entry Make(const RequestContext& rc, std::string_view tool, const std::optional<std::string_view>& raw_args,
                    std::string_view result, std::string_view reason, const base::json::Value* parsed_args) const;

  const std::shared_ptr<audit::Writer> trail_;
  const std::vector<std::string> arguments_for_;
  const std::string where_;
  const base::Clock now_;
  const base::RandomSource random_;
};

// ---- for tests ----
namespace detail {

// Whether a member name looks like it holds a secret: lower-cased, hyphens
// removed, it contains password, passwd, secret, token, credential,
// passphrase, privatekey, private_key, apikey or api_key.
bool IsSensitive(std::string_view name);

// The "after" table for the raw arguments, or nothing when there were none.
// `parsed`, when given, is the arguments already parsed (with the message
// they came in), so they are not parsed again.
std::optional<audit::Table> ArgSummary(const audit::Writer& sink, std::string_view tool,
                                       const std::optional<std::string_view>& raw_args,
                                       const std::vector<std::string>& opted_in,
                                       const base::json::Value* parsed = nullptr);

}  // namespace detail

}  // namespace tarnwick::mcp
