/*
 * Provides the no-rows sentinel as one function-local static, so every caller gets the same
 * object, and recognises a missing setting by its error code.
 */
#include "store/errors.h"

#include "core/error_codes.h"

namespace store {

const core::Error& ErrNoRows() {
  static const core::Error kErr = core::Error::Sentinel("sql: no rows in result set");
  return kErr;
}

bool IsSettingNotFound(const core::Error& err) {
  return err.Code() == core::error_codes::kSettingNotFound;
}

}  // namespace store
