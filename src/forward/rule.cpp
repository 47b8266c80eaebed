/*
 * Decodes a rule object from JSON into a store::ForwardRule and checks it. DecodeRule judges each
 * field's type, length and control characters, then calls CheckRule. CheckRule fills the
 * bind-address default, clears a dynamic rule's target, and checks the kind, ports, bind address
 * and name. CheckRule changes its argument, so the rule returned is the filled form. Errors carry
 * kBadArgument, and an unconfirmed bind address open to the network is tagged kNonLoopbackBind.
 */
#include "forward/rule.h"

#include <fmt/format.h>

#include "core/error_codes.h"
#include "platform/net.h"

namespace forward {
namespace {

core::Error Bad(const std::string& why) {
  return core::Error("转发规则无效: " + why).WithCode(core::error_codes::kBadArgument);
}

// Refuses only C0 control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 text such as a Chinese
// name is accepted.
bool Printable(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

core::Status CheckPort(int64_t port, const char* what) {
  if (port < 1 || port > 65535) {
    return core::Fail(Bad(fmt::format("{}必须是 1 到 65535 之间的整数 (收到 {})", what, port)));
  }
  return core::Ok();
}

}  // namespace

core::Result<store::ForwardRule> DecodeRule(const nlohmann::json& j) {
  if (!j.is_object()) return core::Fail(Bad("必须是对象"));
  store::ForwardRule r;
  auto text = [&](const char* key, std::string& out, size_t max) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Fail(Bad(fmt::format("{} 必须是文本", key)));
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > max) return core::Fail(Bad(fmt::format("{} 过长 (最多 {} 字节)", key, max)));
    if (!Printable(s)) return core::Fail(Bad(fmt::format("{} 含有控制字符", key)));
    out = s;
    return core::Ok();
  };
  // Only the type is judged here; CheckRule judges the range and reports the received number. An
  // unsigned value above 65535 is not converted to int64 and is reported as CheckPort(65536). A
  // float counts only when whole: 8080.0 gives 8080 and 80.5 fails, while -1 and 65536 pass here
  // and fail later in CheckPort.
  auto port = [&](const char* key, int64_t& out, const char* what) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return core::Ok();
    if (it->is_number_integer() || it->is_number_unsigned()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() > 65535) {
        return CheckPort(65536, what);
      }
      out = it->get<int64_t>();
      return core::Ok();
    }
    if (it->is_number_float()) {
      double d = it->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -1 && d <= 65536) {
        out = static_cast<int64_t>(d);
        return core::Ok();
      }
    }
    return core::Fail(Bad(fmt::format("{}必须是 1 到 65535 之间的整数", what)));
  };
  auto flag = [&](const char* key, bool& out) -> core::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return core::Ok();
    if (!it->is_boolean()) return core::Fail(Bad(fmt::format("{} 必须是布尔值", key)));
    out = it->get<bool>();
    return core::Ok();
  };
  // The braced list runs every decoder left to right before the loop looks at any result. So every
  // field is filled, and the first failure in this order (id first, allowNonLoopback last) is the
  // one returned.
  for (auto st :
       {text("id", r.id, 64), text("hostId", r.host_id, 64), text("kind", r.kind, 16),
        text("bindAddress", r.bind_address, 64), text("targetHost", r.target_host, kMaxHostBytes),
        text("name", r.name, kMaxNameBytes), port("bindPort", r.bind_port, "监听端口"),
        port("targetPort", r.target_port, "目标端口"), flag("autoStart", r.auto_start),
        flag("allowNonLoopback", r.allow_non_loopback)}) {
    if (!st) return core::Fail(st.error());
  }
  if (auto st = CheckRule(r); !st) return core::Fail(st.error());
  return r;
}

bool BindsLoopback(const store::ForwardRule& r) {
  // Only a remote rule treats the name localhost as loopback. Every other address goes to
  // platform::IsLoopbackAddress.
  if (r.kind == store::kForwardRemote && r.bind_address == "localhost") return true;
  return platform::IsLoopbackAddress(r.bind_address);
}

core::Status CheckRule(store::ForwardRule& r) {
  if (r.host_id.empty()) return core::Fail(Bad("缺少主机"));
  if (r.kind != store::kForwardLocal && r.kind != store::kForwardRemote &&
      r.kind != store::kForwardDynamic) {
    return core::Fail(Bad("类型必须是 local、remote 或 dynamic"));
  }
  const bool remote = r.kind == store::kForwardRemote;
  // The default is filled before the address check, so an empty bind address passes it. Only a
  // remote rule may use the name localhost; every other bind address must be numeric.
  if (r.bind_address.empty()) r.bind_address = remote ? "localhost" : "127.0.0.1";
  if (!platform::IsNumericAddress(r.bind_address) && !(remote && r.bind_address == "localhost")) {
    return core::Fail(Bad(fmt::format("监听地址不是 IP 地址: {}", r.bind_address)));
  }
  if (auto st = CheckPort(r.bind_port, "监听端口"); !st) return st;
  if (!BindsLoopback(r) && !r.allow_non_loopback) {
    return core::Fail(Bad(fmt::format("监听地址 {} 会对局域网开放, 需要确认", r.bind_address))
                          .WithCode(core::error_codes::kNonLoopbackBind));
  }
  // A dynamic rule has no fixed target, so anything the page sent for it is dropped rather than
  // stored.
  if (r.kind == store::kForwardDynamic) {
    r.target_host.clear();
    r.target_port = 0;
  } else {
    if (r.target_host.empty()) return core::Fail(Bad("缺少目标主机"));
    if (r.target_host.size() > kMaxHostBytes) return core::Fail(Bad("目标主机过长"));
    // Stricter than Printable: a space is refused here too.
    for (char ch : r.target_host) {
      auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) return core::Fail(Bad("目标主机含有空白或控制字符"));
    }
    if (auto st = CheckPort(r.target_port, "目标端口"); !st) return st;
  }
  // The name limits are checked here as well as in DecodeRule, so a rule that never went through
  // DecodeRule is held to them too.
  if (r.name.size() > kMaxNameBytes || !Printable(r.name)) return core::Fail(Bad("名称无效"));
  return core::Ok();
}

}  // namespace forward
