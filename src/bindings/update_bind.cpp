#include "bindings/update_bind.h"

namespace bindings {

void UpdateBind::Register(bridge::Registry& r) {
  r.Add("UpdateBind.GetState", [this]() { return GetState(); });
  r.Add("UpdateBind.CheckNow", [this]() { return CheckNow(); });
  r.Add("UpdateBind.Download", [this]() { return Download(); });
  r.Add("UpdateBind.CancelDownload", [this]() { CancelDownload(); });
  r.Add("UpdateBind.Apply", [this](std::string path) { return Apply(path); });
  // Who installs new versions: {"managedBy": "dpkg"} when the package manager owns the
  // program (the page then shows the package manager's command instead of a download).
  r.Add("UpdateBind.GetInstallInfo",
        [this]() { return bridge::json{{"managedBy", updater_.ManagedBy()}}; });
}

}  // namespace bindings
