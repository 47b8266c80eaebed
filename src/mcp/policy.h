#pragma once
// The risk policy agents' commands run under, kept in memory. It changes only through Set
// (the settings page): a write to the database by another process (an agent's own sqlite3
// command, say) changes nothing while the program runs. At start the stored policy is read
// once; a stored "auto" counts only when it carries a MAC made with a key from the vault,
// which can be checked only after unlock. Until then, and when the check fails, "confirm"
// applies and Note() says why, for the settings page.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mcp {

inline constexpr const char* kPolicyMacKey = "mcp_risk_policy_mac";
inline constexpr const char* kPolicyNotChecked =
    "已保存的“自动执行”策略需在解锁 Velmora 并校验通过后才生效，在此之前高危命令仍需确认";
inline constexpr const char* kPolicyCheckFailed =
    "已保存的“自动执行”策略未通过校验（可能被其他程序改写），已按“确认”执行；如需自动执行请重新选"
    "择";

class RiskPolicyState {
 public:
  // mac: a keyed check value of data made with a key from the vault; an error while locked.
  using MacFn = std::function<core::Result<std::string>(std::string_view data)>;
  explicit RiskPolicyState(MacFn mac) : mac_(std::move(mac)) {}

  // Reads the stored policy (once, at start).
  void Load();
  // The vault was unlocked (or its key changed): a stored "auto" is checked, and the MAC of
  // an "auto" chosen while the vault was locked, or under the old key, is written.
  void OnUnlocked();

  // The policy in force.
  std::string Get();
  // Why the policy in force is not the stored one; empty when it is.
  std::string Note();
  // "未知的风险策略: %q" for anything but auto, confirm, confirm_critical.
  core::Status Set(const std::string& policy);

 private:
  // "auto" is bound to this text.
  static std::string MacInput(const std::string& policy) { return "mcp_risk_policy=" + policy; }
  // With mu_ held: writes the MAC of the current "auto" when the vault is open.
  bool WriteMacLocked();

  MacFn mac_;
  std::mutex mu_;  // guards the fields below; held across the short settings reads and writes
  std::string policy_ = "confirm";
  std::string note_;
  bool check_pending_ = false;  // a stored "auto" waits for the vault to be checked
  bool mac_pending_ = false;    // "auto" was chosen here; its MAC waits for the vault
};

}  // namespace mcp
