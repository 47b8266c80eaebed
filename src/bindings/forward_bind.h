#pragma once
// ForwardBind: the saved port forwards of hosts (rules) and the running ones.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/registry.h"
#include "core/error.h"
#include "forward/manager.h"
#include "store/forward_repo.h"

namespace bindings {

class ForwardBind {
 public:
  explicit ForwardBind(forward::Manager& m) : mgr_(m) {}

  // The host's rules; an empty host id lists the rules of every host (the "转发" panel).
  core::Result<std::vector<store::ForwardRule>> ListForwards(const std::string& host_id);
  // Checks the rule (forward/rule.h) and stores it; answers its id. A running forward of the
  // rule starts over with the saved form.
  core::Result<std::string> SaveForward(const nlohmann::json& rule);
  // Stops it when running, then deletes it.
  core::Status DeleteForward(const std::string& id);
  core::Status StartForward(const std::string& id);
  core::Status StopForward(const std::string& id);
  std::vector<forward::ForwardStatus> ListActiveForwards();

  // Registers "ForwardBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  forward::Manager& mgr_;
};

}  // namespace bindings
