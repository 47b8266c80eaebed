/*
 * Answers the page's port-forward calls by passing saved rules to the store repository and running
 * forwards to forward::Manager. Saving decodes and stores the rule first, then restarts its
 * forward when the manager reports one. Deleting stops the forward before it removes the stored
 * rule.
 */
#include "bindings/forward_bind.h"

#include "forward/rule.h"

namespace bindings {

core::Result<std::vector<store::ForwardRule>> ForwardBind::ListForwards(
    const std::string& host_id) {
  // An empty host id lists every host's rules; it is not a lookup with an empty key.
  if (host_id.empty()) return store::ListAllForwards();
  return store::ListForwards(host_id);
}

core::Result<std::string> ForwardBind::SaveForward(const nlohmann::json& rule) {
  auto r = forward::DecodeRule(rule);
  if (!r) return core::Fail(r.error());
  auto id = store::SaveForward(*r);
  if (!id) return id;
  // Only a forward the manager knows, and that is not in the failed state, is restarted. The
  // stop's result is ignored so the start always follows. A start error is answered even though
  // the rule is already stored.
  if (auto s = mgr_.StatusOf(*id); s && s->state != forward::kStateFailed) {
    (void)mgr_.Stop(*id);
    if (auto st = mgr_.Start(*id); !st) return core::Fail(st.error());
  }
  return id;
}

core::Status ForwardBind::DeleteForward(const std::string& id) {
  (void)mgr_.Stop(id);
  return store::DeleteForward(id);
}

core::Status ForwardBind::StartForward(const std::string& id) { return mgr_.Start(id); }

core::Status ForwardBind::StopForward(const std::string& id) { return mgr_.Stop(id); }

std::vector<forward::ForwardStatus> ForwardBind::ListActiveForwards() { return mgr_.ListActive(); }

void ForwardBind::Register(bridge::Registry& r) {
  r.Add("ForwardBind.ListForwards", [this](std::string host_id) { return ListForwards(host_id); });
  r.Add("ForwardBind.SaveForward", [this](nlohmann::json rule) { return SaveForward(rule); });
  r.Add("ForwardBind.DeleteForward", [this](std::string id) { return DeleteForward(id); });
  r.Add("ForwardBind.StartForward", [this](std::string id) { return StartForward(id); });
  r.Add("ForwardBind.StopForward", [this](std::string id) { return StopForward(id); });
  r.Add("ForwardBind.ListActiveForwards", [this] { return ListActiveForwards(); });
}

}  // namespace bindings
