/*
 * Reads a tool's lone "id" argument and builds the accepted-task record lifecycle tools answer
 * with.
 */
#include "agentsvc/args.h"

#include <utility>

#include "model/types.h"

namespace tarnwick::agentsvc {

namespace json = base::json;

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

base::Result<std::string> RequireID(const json::Value& args) {
  IDArgs id;
  if (base::Error err = IDArgs::Decode(args, id)) return err;
  // Reached only after decoding succeeds, so a wrongly typed id reports the decoder's text rather
  // than this one.
  if (id.id.empty()) return base::Errorf("id required");
  return std::move(id.id);
}

model::Task AcceptedTask(std::string action, std::string note, model::EpochMs now,
                         const base::RandomSource& random) {
  model::Task t;
  // The identifier and started_at come from the same now.
  t.id = model::NewULIDLike(now, random);
  t.action = std::move(action);
  t.status = model::kTaskAccepted;
  t.started_at = now;
  t.note = std::move(note);
  return t;
}

}  // namespace tarnwick::agentsvc
