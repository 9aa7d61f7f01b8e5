#include "mcp/audit_hook.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "mcp/server.h"

namespace tarnwick::mcp {

namespace json = base::json;

namespace {

constexpr std::string_view kSensitiveWords[] = {"password", "passwd",      "secret", "token",  "credential",
                                                "passphrase", "privatekey", "private_key", "apikey", "api_key"};

// Lower-cases for the sensitive-word test. The words are ASCII, so only
// characters whose lower case is ASCII matter: A-Z, the Kelvin sign (k) and
// the capital I with dot above (i); every other character stays as it is.
std::string lowerForMatch(std::string_view s) {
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

}  // namespace

audit::Actor actorOfCtx(const Caller* caller) {
  audit::Actor a;
  if (caller && !caller->TokenID.empty()) {
    a.api_key_id = caller->TokenID;
    a.service_name = "bearer-token";
  } else if (caller && !caller->TokenFP.empty()) {
    a.api_key_id = "fp:" + caller->TokenFP;
    a.service_name = "bearer-token";
  } else {
    a.service_name = "unidentified";
  }
  return a;
}

bool optedIn(const std::vector<std::string>& list, std::string_view tool) {
  return std::find(list.begin(), list.end(), tool) != list.end();
}

bool isSensitive(std::string_view name) {
  std::string s = lowerForMatch(name);
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  for (std::string_view w : kSensitiveWords) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

json::Value redact(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Object: {
      json::Value out = json::Value::Table();
      for (const json::Member& m : v.members()) {
        out.Set(m.first, isSensitive(m.first) ? json::Value("[redacted]") : redact(m.second));
      }
      return out;
    }
    case json::Kind::Array: {
      json::Value out = json::Value::Array();
      for (const json::Value& item : v.items()) out.Push(redact(item));
      return out;
    }
    case json::Kind::Number:
      return json::Value(v.as_double());
    default:
      return v;
  }
}

std::optional<audit::Table> argSummary(const audit::Writer& sink, std::string_view tool,
                                       const std::optional<std::string>& raw_args,
                                       const std::vector<std::string>& opted_in) {
  if (!raw_args || raw_args->empty()) return std::nullopt;
  const std::string& raw = *raw_args;
  audit::Table t;
  t["argsDigest"] = sink.Digest(raw);
  if (optedIn(opted_in, tool)) {
    if (raw.size() > kAuditMaxArgBytes) {
      t["argumentsOmitted"] = fmt::format("{} bytes, over the {} limit", raw.size(), kAuditMaxArgBytes);
    } else if (auto v = json::Parse(raw); v.ok()) {
      t["arguments"] = redact(v.value());
    }
    return t;
  }
  auto v = json::Parse(raw);
  if (!v.ok() || !(v->is_object() || v->is_null())) return t;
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

void Server::auditCall(const RequestContext& rc, std::string_view tool, const std::optional<std::string>& raw_args,
                       std::string_view result, std::string_view reason) {
  if (!Audit) return;
  audit::Entry e = audit::New(std::string(tool), resource::Ref{"tool", std::string(tool)}, std::string(result));
  const Caller* caller = CallerOf(rc);
  e.actor = actorOfCtx(caller);
  if (caller && !caller->RemoteAddr.empty()) e.actor.source_ip = caller->RemoteAddr;
  e.where = Addr;
  if (!reason.empty()) {
    e.why = optedIn(AuditArgumentsFor, tool) ? std::string(reason) : "failed; see the service log for the reason";
  }
  if (auto after = argSummary(*Audit, tool, raw_args, AuditArgumentsFor)) e.after = std::move(*after);
  if (auto err = Audit->Write(e)) base::Logf("mcp: AUDIT WRITE FAILED for {}: {}", tool, err);
}

}  // namespace tarnwick::mcp
