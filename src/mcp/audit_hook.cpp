// The audit hook of tool calls and what its entries record (the contract is
// in audit_hook.h).
#include "mcp/audit_hook.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

namespace json = base::json;

namespace {

constexpr std::string_view kSensitiveWords[] = {"password", "passwd",      "secret", "token",  "credential",
                                                "passphrase", "privatekey", "private_key", "apikey", "api_key"};

// Lower-cases for the sensitive-word test. The words are ASCII, so only
// characters whose lower case is ASCII matter: A-Z, the Kelvin sign (k) and
// the capital I with dot above (i); every other character stays as it is.
std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    size_t n = d.size == 0 ? 1 : d.size;
    if (d.rune == 0x212A && n == 3) {
      out.push_back('k');
    } else if (d.rune == 0x0130 && n == 2) {
      out.push_back('i');
    } else if (n == 1) {
      char c = s[0];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// The actor of an entry from the caller record (or none).
audit::Actor ActorOfCtx(const Caller* caller) {
  audit::Actor a;
  if (caller && !caller->token_id.empty()) {
    a.api_key_id = caller->token_id;
    a.service_name = "bearer-token";
  } else if (caller && !caller->token_fp.empty()) {
    a.api_key_id = "fp:" + caller->token_fp;
    a.service_name = "bearer-token";
  } else {
    a.service_name = "unidentified";
  }
  return a;
}

// Whether `list` holds exactly `tool`.
bool OptedIn(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

}  // namespace

namespace detail {

bool IsSensitive(std::string_view name) {
  std::string s = LowerForMatch(name);
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  for (std::string_view w : kSensitiveWords) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

// Arguments may nest as deep as the parser allows (10000 levels), so the copy
// keeps its own stack rather than recursing on the thread's.
}  // namespace detail

namespace {

// A copy of `v` with the value of every sensitive member replaced by
// "[redacted]"; numbers become doubles, objects tables.
json::Value Redact(const json::Value& v) {
  auto scalar = [](const json::Value& x) { return x.is_number() ? json::Value(x.as_double()) : x; };
  auto empty = [](const json::Value& x) { return x.is_object() ? json::Value::Table() : json::Value::Array(); };
  if (!v.is_object() && !v.is_array()) return scalar(v);
  struct Frame {
    const json::Value* src;
    json::Value out;
    size_t next = 0;
    std::string key;  // where `out` goes in its parent object
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&v, empty(v), 0, {}});
  while (true) {
    Frame& f = stack.back();
    if (f.src->is_object() && f.next < f.src->members().size()) {
      const json::Member& m = f.src->members()[f.next++];
      if (detail::IsSensitive(m.first)) {
        f.out.Set(m.first, "[redacted]");
      } else if (m.second.is_object() || m.second.is_array()) {
        json::Value out = empty(m.second);
        stack.push_back(Frame{&m.second, std::move(out), 0, m.first});
      } else {
        f.out.Set(m.first, scalar(m.second));
      }
      continue;
    }
    if (f.src->is_array() && f.next < f.src->items().size()) {
      const json::Value& item = f.src->items()[f.next++];
      if (item.is_object() || item.is_array()) {
        json::Value out = empty(item);
        stack.push_back(Frame{&item, std::move(out), 0, {}});
      } else {
        f.out.Push(scalar(item));
      }
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) return std::move(done.out);
    Frame& parent = stack.back();
    if (parent.src->is_object()) {
      parent.out.Set(std::move(done.key), std::move(done.out));
    } else {
      parent.out.Push(std::move(done.out));
    }
  }
}

}  // namespace

namespace detail {

std::optional<audit::Table> ArgSummary(const audit::Writer& sink, std::string_view tool,
                                       const std::optional<std::string_view>& raw_args,
                                       const std::vector<std::string>& opted_in, const json::Value* parsed) {
  if (!raw_args || raw_args->empty()) return std::nullopt;
  // The arguments as parsed with their message, or parsed here.
  auto parse = [&]() -> base::Result<json::Value> {
    if (parsed != nullptr) return *parsed;
    return json::Parse(*raw_args);
  };
  std::string_view raw = *raw_args;
  audit::Table t;
  t["argsDigest"] = sink.Digest(raw);
  if (OptedIn(opted_in, tool)) {
    if (raw.size() > kAuditMaxArgBytes) {
      t["argumentsOmitted"] = fmt::format("{} bytes, over the {} limit", raw.size(), kAuditMaxArgBytes);
    } else if (auto v = parse(); v.ok() && !Encodable(v.value())) {
      // A number beyond a double's range decodes to no value, as it would
      // for any decoder into doubles; the trail could not hold it either.
      if (size_t depth = json::Depth(v.value()); depth > audit::kMaxTableValueDepth) {
        t["argumentsOmitted"] =
            fmt::format("nested {} levels deep, over the {} limit", depth, audit::kMaxTableValueDepth);
      } else {
        t["arguments"] = Redact(v.value());
      }
    }
    return t;
  }
  const json::Value* v = parsed;
  base::Result<json::Value> own = json::Value();
  if (v == nullptr) {
    own = json::Parse(raw);
    if (!own.ok()) return t;
    v = &own.value();
  }
  if (!(v->is_object() || v->is_null())) return t;
  std::set<std::string> names;
  for (const json::Member& m : v->members()) names.insert(m.first);
  std::vector<std::string> keys(names.begin(), names.end());
  if (keys.size() > kAuditMaxArgKeys) {
    t["argumentKeysOmitted"] = static_cast<int64_t>(keys.size() - kAuditMaxArgKeys);
    keys.resize(kAuditMaxArgKeys);
  }
  for (std::string& k : keys) {
    if (k.size() > kAuditMaxKeyBytes) k = k.substr(0, kAuditMaxKeyBytes) + "...";
  }
  t["argumentKeys"] = json::Value::StringArray(keys);
  return t;
}

}  // namespace detail

CallAuditor::CallAuditor(std::shared_ptr<audit::Writer> trail, std::vector<std::string> arguments_for,
                         std::string where, base::Clock now, base::RandomSource random)
    : trail_(std::move(trail)),
      arguments_for_(std::move(arguments_for)),
      where_(std::move(where)),
      now_(std::move(now)),
      random_(std::move(random)) {}

audit::Entry CallAuditor::Make(const RequestContext& rc, std::string_view tool,
                               const std::optional<std::string_view>& raw_args, std::string_view result,
                               std::string_view reason, const json::Value* parsed_args) const {
  audit::Entry e = audit::New(model::EpochMsOf(now_()), random_, std::string(tool),
                              model::ResourceRef{"tool", std::string(tool)}, std::string(result));
  const Caller* caller = CallerOf(rc);
  e.actor = ActorOfCtx(caller);
  if (caller && !caller->remote_addr.empty()) e.actor.source_ip = caller->remote_addr;
  e.where = where_;
  if (!reason.empty()) {
    e.why = OptedIn(arguments_for_, tool) ? std::string(reason) : "failed; see the service log for the reason";
  }
  if (auto after = detail::ArgSummary(*trail_, tool, raw_args, arguments_for_, parsed_args))
    e.after = std::move(*after);
  return e;
}

void CallAuditor::Record(const RequestContext& rc, std::string_view tool,
                         const std::optional<std::string_view>& raw_args, std::string_view result,
                         std::string_view reason, const json::Value* parsed_args) const {
  if (!trail_) return;
  audit::Entry e = Make(rc, tool, raw_args, result, reason, parsed_args);
  if (auto err = trail_->Write(e)) base::Logf("mcp: AUDIT WRITE FAILED for {}: {}", tool, err);
}

void CallAuditor::RecordThen(const RequestContext& rc, std::string_view tool,
                             const std::optional<std::string_view>& raw_args, std::string_view result,
                             std::string_view reason, const json::Value* parsed_args,
                             std::function<void()> then) const {
  if (!trail_) {
    then();
    return;
  }
  trail_->WriteThen(Make(rc, tool, raw_args, result, reason, parsed_args),
                    [tool = std::string(tool), then = std::move(then)](base::Error err) {
                      if (err) base::Logf("mcp: AUDIT WRITE FAILED for {}: {}", tool, err);
                      then();
                    });
}

}  // namespace tarnwick::mcp
