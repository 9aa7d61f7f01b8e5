#include "agentsvc/args.h"

#include <utility>

#include "model/types.h"

namespace tarnwick::agentsvc {

namespace json = base::json;

namespace detail {

base::Result<json::Value> ParseArgs(std::string_view raw) {
  if (raw.empty() || raw == "null") raw = "{}";
  return json::Parse(raw);
}

}  // namespace detail

namespace {

struct IDArgs {
  std::string id;
  static base::Error Decode(const json::Value& v, IDArgs& out) {
    json::ObjectReader r(v);
    r.Text("id", out.id);
    return r.error();
  }
};

}  // namespace

base::Result<std::string> RequireID(std::string_view raw) {
  IDArgs args;
  if (base::Error err = DecodeArgs(raw, args)) return err;
  if (args.id.empty()) return base::Errorf("id required");
  return std::move(args.id);
}

model::Task AcceptedTask(std::string action, std::string note) {
  model::Task t;
  t.id = model::NewULIDLike();
  t.action = std::move(action);
  t.status = model::kTaskAccepted;
  t.started_at = model::NowEpochMs();
  t.note = std::move(note);
  return t;
}

}  // namespace tarnwick::agentsvc
