#pragma once
// Re-encryption of every stored secret for a new master password, in one transaction.
#include <functional>
#include <string>

#include "core/error.h"

namespace store {

// Maps one stored envelope to its replacement (empty stays empty by the function's rule).
using ReencryptFn = std::function<core::Result<std::string>(const std::string& envelope)>;

// Applies fn to every credential field and AI key and stores master_hash/master_salt, all in
// one transaction: either everything moves or nothing changes. Failures come back unchanged.
core::Status RekeyVault(const std::string& verifier, const std::string& salt,
                        const ReencryptFn& fn);

}  // namespace store
