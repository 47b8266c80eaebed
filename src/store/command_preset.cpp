/*
 * Lists, adds and deletes preset commands and maps each one to page JSON. Built-in rows are
 * guarded in the SQL, not in code.
 */
#include "store/command_preset.h"

#include "core/uuid.h"
#include "store/database.h"

namespace store {

void to_json(nlohmann::json& j, const CommandPreset& v) {
  j = nlohmann::json{{"id", v.id},           {"name", v.name},       {"command", v.command},
                     {"category", v.category}, {"builtin", v.builtin}, {"sortOrder", v.sort_order}};
}

// Missing keys give empty text, false and 0, so a preset read from page JSON counts as user-made
// unless builtin is sent.
void from_json(const nlohmann::json& j, CommandPreset& v) {
  v.id = j.value("id", "");
  v.name = j.value("name", "");
  v.command = j.value("command", "");
  v.category = j.value("category", "");
  v.builtin = j.value("builtin", false);
  v.sort_order = j.value("sortOrder", int64_t{0});
}

core::Result<std::vector<CommandPreset>> ListCommandPresets() {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  std::vector<CommandPreset> out;
  auto s = (*db)->Query(
      "SELECT id, name, command, category, builtin, sort_order FROM command_presets "
      "ORDER BY builtin DESC, sort_order ASC, name ASC",
      {}, [&](const Row& r) {
        // The aggregate fills fields in struct order (id, name, command, category, builtin,
        // sort_order), which must match the SELECT column order.
        out.push_back(CommandPreset{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4) != 0,
                                    r.Int(5)});
        return core::Ok();
      });
  if (!s) return std::unexpected(s.error());
  return out;
}

core::Status AddCommandPreset(const std::string& name, const std::string& command,
                              const std::string& category) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  auto r = (*db)->Run(
      "INSERT INTO command_presets (id, name, command, category, builtin, sort_order) "
      "VALUES (?, ?, ?, ?, 0, 0)",
      {core::NewUuid(), name, command, category});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

core::Status DeleteCommandPreset(const std::string& id) {
  auto db = Handle();
  if (!db) return std::unexpected(db.error());
  // The builtin = 0 condition makes a built-in id match no row, so the row stays while Run still
  // succeeds.
  auto r = (*db)->Run("DELETE FROM command_presets WHERE id = ? AND builtin = 0", {id});
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

}  // namespace store
