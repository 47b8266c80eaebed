#include "connection/host_key_trust.h"

#include <nlohmann/json.hpp>

#include "core/error_codes.h"

namespace connection {

const core::Error& ErrHostKeyMismatch() {
  static const core::Error err =
      core::Error::Sentinel("主机指纹与已记录的不一致，可能存在中间人攻击风险");
  return err;
}

core::Error HostKeyMismatch(const std::string& host_id, const ssh::HostKeyOffer& offer,
                            const std::string& stored) {
  nlohmann::json detail{{"hostId", host_id},
                        {"host", offer.peer},
                        {"keyType", offer.key_type},
                        {"stored", stored},
                        {"offered", offer.fingerprint}};
  return ErrHostKeyMismatch().WithCode(
      core::error_codes::kHostKeyMismatch,
      detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {
core::Error ReadFailed(const core::Error& cause) {
  return core::Wrap("读取已记录的主机指纹失败", cause);
}
}  // namespace

ssh::HostKeyCheck TrustOnFirstUse(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const ssh::HostKeyOffer& offer) -> core::Status {
    auto stored = store.Get(id);
    if (!stored) return core::Fail(ReadFailed(stored.error()));
    if (stored->empty()) {
      if (auto st = store.Save(id, offer.fingerprint); !st) return core::Fail(st.error());
      return core::Ok();
    }
    if (*stored == offer.fingerprint) return core::Ok();
    return core::Fail(HostKeyMismatch(id, offer, *stored));
  };
}

ssh::HostKeyCheck VerifyOnly(FingerprintStore& store, std::string host_id) {
  return [&store, id = std::move(host_id)](const ssh::HostKeyOffer& offer) -> core::Status {
    if (id.empty()) return core::Ok();
    auto stored = store.Get(id);
    if (!stored) return core::Fail(ReadFailed(stored.error()));
    if (!stored->empty() && *stored != offer.fingerprint) {
      return core::Fail(HostKeyMismatch(id, offer, *stored));
    }
    return core::Ok();
  };
}

ssh::HostKeyCheck TrustShownKey(FingerprintStore& store, std::string host_id,
                                std::string expected, std::shared_ptr<std::atomic<bool>> ran) {
  return [&store, id = std::move(host_id), expected = std::move(expected),
          ran](const ssh::HostKeyOffer& offer) -> core::Status {
    ran->store(true);
    if (!expected.empty() && offer.fingerprint != expected) {
      // Not the key the user looked at: whoever answers now is refused, nothing is stored.
      auto stored = store.Get(id);
      return core::Fail(HostKeyMismatch(id, offer, stored ? *stored : std::string()));
    }
    return store.Save(id, offer.fingerprint);
  };
}

}  // namespace connection
