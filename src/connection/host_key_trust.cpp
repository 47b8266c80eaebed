#include "connection/host_key_trust.h"

namespace connection {

const core::Error& ErrHostKeyMismatch() {
  static const core::Error err =
      core::Error::Sentinel("主机指纹与已记录的不一致，可能存在中间人攻击风险");
  return err;
}

ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const std::string& fp) -> core::Status {
    auto stored = store.Get(id);
    if (!stored || stored->empty()) {
      if (auto st = store.Save(id, fp); !st) return core::Fail(st.error());
      return core::Ok();
    }
    if (*stored == fp) return core::Ok();
    return core::Fail(ErrHostKeyMismatch());
  };
}

ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const std::string& fp) -> core::Status {
    if (id.empty()) return core::Ok();
    auto stored = store.Get(id);
    if (stored && !stored->empty() && *stored != fp) return core::Fail(ErrHostKeyMismatch());
    return core::Ok();
  };
}

ssh::HostKeyCheck RecordAlways(FingerprintStore& store, std::string host_id,
                               std::shared_ptr<std::atomic<bool>> ran) {
  return [&store, id = std::move(host_id), ran](const std::string& fp) -> core::Status {
    ran->store(true);
    return store.Save(id, fp);
  };
}

}  // namespace connection
