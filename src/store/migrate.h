#pragma once
// Brings a database file's schema up to date. Every step is safe to repeat, so it runs at
// every start: missing tables and indexes, columns older files lack, the rebuild of tables
// whose older form carried foreign keys, leftover copies, the default setting and the
// built-in command presets.
#include <string>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace store {

core::Status Migrate(Database& db);

// Steps of Migrate, exposed for the tests of older files.
bool HasColumn(Conn& c, const std::string& table, const std::string& column);
bool HasHostsGroupFK(Conn& c);
bool HasCredentialsFK(Conn& c);

// The built-in command presets in their stored order.
struct BuiltinPreset {
  const char* id;
  const char* name;
  const char* command;
  const char* category;
};
const std::vector<BuiltinPreset>& BuiltinPresets();

}  // namespace store
