#include "bridge/registry.h"

namespace bridge {

void Registry::AddRaw(const std::string& name, Handler h) {
  std::unique_lock lk(mu_);
  handlers_[name] = std::move(h);
}

core::Result<json> Registry::Call(const std::string& name, const json& args) const {
  Handler h;
  {
    std::shared_lock lk(mu_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return core::Fail(fmt::format("未知的调用: {}", name));
    h = it->second;
  }
  try {
    return h(args);
  } catch (const std::exception& e) {
    // Library exceptions are turned into errors at their call sites; this is the last guard.
    return core::Fail(fmt::format("调用失败: {}", e.what()));
  }
}

bool Registry::Has(const std::string& name) const {
  std::shared_lock lk(mu_);
  return handlers_.count(name) > 0;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

}  // namespace bridge
