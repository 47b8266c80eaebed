#pragma once
// The store's sentinel errors: callers branch on them with core::Is, never on their text.
#include "core/error.h"

namespace store {

// "sql: no rows in result set": a lookup of one row found none.
const core::Error& ErrNoRows();

// GetSetting found no row for the key ("设置项不存在: <key>", code "setting_not_found"); a
// failed read is another error.
bool IsSettingNotFound(const core::Error& err);

}  // namespace store
