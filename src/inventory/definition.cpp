#include "inventory/definition.h"

#include "base/error.h"
#include "base/text.h"

namespace tarnwick::inventory {
namespace {

// jail(8) quotes a value that is empty or holds blanks or quotes; one pair is
// taken off and nothing inside is unescaped, so the text stays as printed.
std::string Unquote(std::string value) {
  if (value.size() >= 2) {
    char first = value.front();
    char last = value.back();
    if ((first == '"' && last == '"') || (first == '\'' && last == '\'')) {
      return value.substr(1, value.size() - 2);
    }
  }
  return value;
}

}  // namespace

base::Result<std::vector<Definition>> ParseJailConfExport(std::string_view output, const Origin& origin,
                                                          const std::string& source) {
  std::vector<Definition> out;
  for (const std::string& line : base::Split(output, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    Definition def{.name = {}, .origin = origin, .path = {}, .hostname = {}, .source = source};
    for (const std::string& raw : base::Split(line, std::string_view(&kExportSeparator, 1))) {
      std::string field = base::TrimSpace(raw);
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;  // a bare flag carries nothing we read
      std::string_view key = std::string_view(field).substr(0, eq);
      if (key == "name") {
        def.name = Unquote(field.substr(eq + 1));
      } else if (key == "path") {
        def.path = Unquote(field.substr(eq + 1));
      } else if (key == "host.hostname") {
        def.hostname = Unquote(field.substr(eq + 1));
      }
    }
    if (def.name.empty()) return base::Errorf("{} defines a jail with no name", source);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace tarnwick::inventory
