#pragma once
// The errors a Context ends with (Context::Err()): match them with core::Is, never by text.
#include "core/error.h"

namespace core {

// "context canceled": Cancel() was called on the context or one of its parents.
const Error& ErrCanceled();
// "context deadline exceeded": the context's (or a parent's) deadline passed.
const Error& ErrDeadlineExceeded();

}  // namespace core
