#pragma once
// UpdateBind: the update state, checks, the package download and installing it.
#include <functional>
#include <string>

#include "bridge/registry.h"
#include "update/updater.h"

namespace bindings {

class UpdateBind {
 public:
  // version: the program's own (the one the about view shows); install_id gives this
  // installation's id at each check (absent or empty: none is sent).
  UpdateBind(update::Updater& updater, std::string version,
             std::function<std::string()> install_id = {})
      : updater_(updater), version_(std::move(version)), install_id_(std::move(install_id)) {}

  core::Result<update::State> GetState() { return updater_.Current(); }
  core::Result<update::State> CheckNow() {
    return updater_.CheckNow(version_, install_id_ ? install_id_() : std::string());
  }
  core::Status Download() { return updater_.Download(); }
  void CancelDownload() { updater_.CancelDownload(); }
  core::Status Apply(const std::string& package) { return updater_.Apply(package); }

  // Registers "UpdateBind.<Operation>" for every operation above.
  void Register(bridge::Registry& r);

 private:
  update::Updater& updater_;
  const std::string version_;
  const std::function<std::string()> install_id_;
};

}  // namespace bindings
