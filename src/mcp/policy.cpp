/*
 * Keeps the in-memory risk policy in step with the settings store and a MAC keyed from the vault.
 * Load runs once and never trusts a stored "auto" on its own. OnUnlocked either checks that stored
 * "auto" against its MAC or, for an "auto" chosen in this run, writes its MAC under the current
 * key. Set writes the setting first and changes memory only when that write succeeds.
 */
#include "mcp/policy.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "mcp/orchestrator.h"
#include "mcp/tools.h"
#include "store/settings_repo.h"

namespace mcp {

namespace {
constexpr const char* kPolicyKey = "mcp_risk_policy";

bool Known(std::string_view p) {
  return p == kPolicyAuto || p == kPolicyConfirm || p == kPolicyConfirmCritical;
}

// Compares in constant time, and an empty stored MAC never matches, so the empty value Set writes
// for other policies cannot vouch for "auto".
bool SameMac(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void RiskPolicyState::Load() {
  std::lock_guard lk(mu_);
  auto v = store::GetSetting(kPolicyKey);
  // A missing or unrecognised stored value falls back to "confirm".
  std::string stored = v && Known(*v) ? *v : kPolicyConfirm;
  if (stored == kPolicyAuto) {
    policy_ = kPolicyConfirm;
    note_ = kPolicyNotChecked;
    check_pending_ = true;
  } else {
    policy_ = stored;
    note_.clear();
  }
}

void RiskPolicyState::OnUnlocked() {
  std::lock_guard lk(mu_);
  if (mac_pending_ || (policy_ == kPolicyAuto && !check_pending_)) {
    // "auto" was chosen in this run: it holds; its MAC follows the current key.
    mac_pending_ = !WriteMacLocked();
    return;
  }
  if (!check_pending_) return;
  if (!mac_) return;
  auto want = mac_(MacInput(kPolicyAuto));
  if (!want) return;  // still locked: checked at the next unlock
  // Cleared only once a MAC could be made, so a failed comparison stands for the rest of this run
  // and is not retried at later unlocks.
  check_pending_ = false;
  auto stored_policy = store::GetSetting(kPolicyKey);
  auto stored_mac = store::GetSetting(kPolicyMacKey);
  if (stored_policy && *stored_policy == kPolicyAuto && stored_mac && SameMac(*stored_mac, *want)) {
    policy_ = kPolicyAuto;
    note_.clear();
  } else {
    policy_ = kPolicyConfirm;
    note_ = kPolicyCheckFailed;
  }
}

std::string RiskPolicyState::Get() {
  std::lock_guard lk(mu_);
  return policy_;
}

std::string RiskPolicyState::Note() {
  std::lock_guard lk(mu_);
  return note_;
}

bool RiskPolicyState::WriteMacLocked() {
  if (!mac_) return false;
  auto m = mac_(MacInput(kPolicyAuto));
  if (!m) return false;
  return store::SetSetting(kPolicyMacKey, *m).has_value();
}

core::Status RiskPolicyState::Set(const std::string& policy) {
  if (!Known(policy)) return core::Fail(fmt::format("未知的风险策略: {}", Quote(policy)));
  std::lock_guard lk(mu_);
  if (auto st = store::SetSetting(kPolicyKey, policy); !st) return st;
  policy_ = policy;
  note_.clear();
  check_pending_ = false;
  if (policy == kPolicyAuto) {
    mac_pending_ = !WriteMacLocked();
  } else {
    mac_pending_ = false;
    (void)store::SetSetting(kPolicyMacKey, "");  // a stored "auto" is no longer vouched for
  }
  return core::Ok();
}

}  // namespace mcp
