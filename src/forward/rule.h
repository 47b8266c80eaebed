#pragma once
// Checking a forward rule as the page sends it: every field decoded with a clear error, the
// defaults filled in (bind address 127.0.0.1 here, localhost on the server for a remote
// forward), and a bind address open to the network refused unless the rule says the user
// confirmed it (allowNonLoopback).
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"
#include "store/forward_repo.h"

namespace forward {

inline constexpr size_t kMaxHostBytes = 255;
inline constexpr size_t kMaxNameBytes = 128;

// The rule object's keys as in store::ForwardRule's JSON form; id empty for a new rule.
core::Result<store::ForwardRule> DecodeRule(const nlohmann::json& j);
// Fills the defaults and checks a rule (also one read back from the database).
core::Status CheckRule(store::ForwardRule& rule);
// True when the rule's bind address reaches only this machine (or only the server, remote).
bool BindsLoopback(const store::ForwardRule& rule);

}  // namespace forward
