// The input schemas the jail tools share, and the one decoder of a jail
// definition from tool arguments.
//
// Schemas are built at registration and only read afterwards (concurrent
// "tools/list" answers read the shared id schema). DefinitionFromArgs keeps no
// state.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "model/jail_definition.h"

namespace tarnwick::jailsvc {

// The schema of the tools that take a jail name or id: one table, built
// once and registered for every such tool.
base::json::Value IDSchema();

// The definition schema of "jail.create" and "jail.update": a new table on
// every call. It names the common keys of a definition; every other key of
// a definition is decoded and honoured all the same.
base::json::Value JailDefinitionSchema();
base::json::Value MountsArraySchema();
base::json::Value StrArraySchema(std::string_view description);

// The definition the arguments describe: decoded strictly (every key of a
// definition, advertised or not; other keys ignored), made persistent
// whatever the arguments said, validated, and held to CheckToolRules. The
// decoder's, the validator's or that check's error is returned unchanged.
base::Result<model::JailDefinition> DefinitionFromArgs(const base::json::Value& args);

// What the tools require of a definition beyond its validation, checked
// before one is stored and again when a stored one (which an operator may
// have edited, or an older agent stored) is started, before anything on the
// host changes: no address entry holds a comma (the kernel would read it as
// several addresses), and every interface alias passes the start's own
// check, whose error is returned unchanged.
base::Error CheckToolRules(const model::JailDefinition& definition);

}  // namespace tarnwick::jailsvc
