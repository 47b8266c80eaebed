#pragma once
// Key material and decrypted secrets: core::SecretString, which wipes its bytes when dropped
// or replaced and is copied only through Clone().
#include "core/secret.h"

namespace vault {

using SecretBytes = core::SecretString;

}  // namespace vault
