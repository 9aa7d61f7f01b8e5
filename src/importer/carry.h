// The carry rules: how one jail of another manager becomes a jail
// definition. jail(8)'s export of the jail's configuration is picked apart
// (OneJail), each parameter is carried into the definition or listed as
// not carried under its own text (Carry), and the permissions that were
// carried are named for the operator (Privileges). The rules never fail: what
// they cannot carry is listed, so the operator sees it. Pure functions of
// their arguments, safe on any input and from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "importer/plan.h"
#include "model/jail_definition.h"

namespace tarnwick::importer {

// One jail(8) parameter as the export printed it, the value unquoted.
struct Param {
  std::string key;
  std::string value;

  // The key alone when the value is empty, else key=value.
  std::string Text() const;

  friend bool operator==(const Param&, const Param&) = default;
};

// The parameters, in order, of the first line of jail(8)'s export (fields
// separated by 0x1F) that holds name=`name` exactly. A field without "=" is
// a key with an empty value; one pair of matching quotes around a value is
// removed. No such line: "does not define a jail named %q".
base::Result<std::vector<Param>> OneJail(std::string_view output, std::string_view name);

// Carries one parameter (mount.fstab is the reader's, never passed here):
// sets the definition's field or appends the parameter's text, with the
// reason when there is one, to the plan's not-carried list. Address entries
// are carried one by one, and one whose interface alias a start would
// refuse is listed under key=entry with that reason.
void Carry(Plan& plan, const Param& p);

// The warning of a plan whose jail the configuration gave addresses, none
// of which was carried: it would start with no address at all.
inline constexpr char kNoAddressWarning[] =
    "none of its addresses was carried over (see notCarried), so it would start with no address at all; give it "
    "one here before starting it.";

// Adds kNoAddressWarning when `params` give the jail an address and the
// plan's definition has none. A vnet jail sets its addresses up inside
// itself, so it is not warned.
void WarnWhenNoAddressIsCarried(Plan& plan, const std::vector<Param>& params);

// The words of a command when it is plain: no quoting, expansion,
// redirection or shell operator characters, and a first word that is an
// absolute path. nullopt otherwise.
std::optional<std::vector<std::string>> ArgvOf(std::string_view command);

// The comma-separated items of `text`, trimmed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view text);

// Whether `option` is exactly one of the comma-separated items of `options`.
bool HasOption(std::string_view options, std::string_view option);

// The definition flag a jail(8) permission name sets, or nullptr.
bool model::JailDefinition::*AllowParam(std::string_view key);

// The definition field a jail(8) integer parameter sets, or nullptr.
std::optional<int64_t> model::JailDefinition::*IntParam(std::string_view key);

// The jail(8) names of the permissions set in `spec`, in a fixed order.
std::vector<std::string> Privileges(const model::JailDefinition& definition);

}  // namespace tarnwick::importer
