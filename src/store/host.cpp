/*
 * Converts saved hosts, the host edit form and groups to and from the JSON objects the page
 * exchanges, using the camelCase keys listed in host.h. Readers go through json_fields::Get, so a
 * missing or null key leaves the field's default and a value of the wrong type throws. Timestamps
 * go out as RFC 3339 text with nanoseconds and come back as the zero time when absent or
 * unparseable. The HostInput and Group readers reject anything that is not an object, and
 * HostInput checks port and tags by hand so their type errors carry a field-specific message.
 */
#include "store/host.h"

#include "store/json_fields.h"

namespace store {

using json_fields::Get;
using json_fields::TimeFrom;
using json_fields::TimeJson;

void to_json(nlohmann::json& j, const Host& v) {
  // Each member is put in its place (an initializer list would build every pair as a
  // two-element array first and copy it): the host list at thousands of hosts is mostly this.
  j = nlohmann::json::object();
  // get_ref only works because the line above made j an object; on any other type the library
  // throws.
  auto& o = j.get_ref<nlohmann::json::object_t&>();
  o.emplace("id", v.id);
  o.emplace("name", v.name);
  o.emplace("type", v.type);
  o.emplace("address", v.address);
  o.emplace("port", v.port);
  o.emplace("username", v.username);
  o.emplace("authType", v.auth_type);
  o.emplace("groupId", v.group_id);
  o.emplace("jumpHost", v.jump_host);
  o.emplace("identityFile", v.identity_file);
  o.emplace("forwardAgent", v.forward_agent);
  o.emplace("remark", v.remark);
  o.emplace("tags", v.tags);
  o.emplace("aiPolicy", v.ai_policy);
  o.emplace("sortOrder", v.sort_order);
  // A host that has never connected gets an explicit JSON null rather than a missing key. tags
  // goes out as the stored array text, a string, not as a parsed list.
  o.emplace("lastConnectedAt",
            v.last_connected_at ? TimeJson(*v.last_connected_at) : nlohmann::json(nullptr));
  o.emplace("createdAt", TimeJson(v.created_at));
  o.emplace("updatedAt", TimeJson(v.updated_at));
}

// A lastConnectedAt that is absent, null or not text leaves last_connected_at as it was. createdAt
// and updatedAt are always overwritten, with the zero time when they are unusable.
void from_json(const nlohmann::json& j, Host& v) {
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "type", v.type);
  Get(j, "address", v.address);
  Get(j, "port", v.port);
  Get(j, "username", v.username);
  Get(j, "authType", v.auth_type);
  Get(j, "groupId", v.group_id);
  Get(j, "jumpHost", v.jump_host);
  Get(j, "identityFile", v.identity_file);
  Get(j, "forwardAgent", v.forward_agent);
  Get(j, "remark", v.remark);
  Get(j, "tags", v.tags);
  Get(j, "aiPolicy", v.ai_policy);
  Get(j, "sortOrder", v.sort_order);
  if (auto it = j.find("lastConnectedAt"); it != j.end() && it->is_string()) {
    // The parse result is assigned as an optional, so text that fails to parse leaves
    // last_connected_at empty rather than keeping an earlier value.
    v.last_connected_at = core::ParseRfc3339(it->get<std::string>());
  }
  v.created_at = TimeFrom(j, "createdAt");
  v.updated_at = TimeFrom(j, "updatedAt");
}

// Carries the three plaintext secrets. tags is written as a list, or as null when the form sent
// none, so from_json below reads it back to the same state.
void to_json(nlohmann::json& j, const HostInput& v) {
  j = nlohmann::json{{"id", v.id},
                     {"name", v.name},
                     {"type", v.type},
                     {"address", v.address},
                     {"port", v.port},
                     {"username", v.username},
                     {"authType", v.auth_type},
                     {"password", v.password},
                     {"privateKey", v.private_key},
                     {"passphrase", v.passphrase},
                     {"groupId", v.group_id},
                     {"jumpHost", v.jump_host},
                     {"identityFile", v.identity_file},
                     {"forwardAgent", v.forward_agent},
                     {"remark", v.remark},
                     {"tags", v.tags ? nlohmann::json(*v.tags) : nlohmann::json(nullptr)},
                     {"aiPolicy", v.ai_policy}};
}

void from_json(const nlohmann::json& j, HostInput& v) {
  // Without this check an array or scalar would pass silently: find on a non-object finds nothing,
  // and every field would keep its default.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "HostInput 必须是对象", &j);
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "type", v.type);
  Get(j, "address", v.address);
  // Checked by hand rather than through Get: a float such as 22.5, which get would truncate to 22,
  // is refused here with a port-specific message.
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, "port 必须是整数", &j);
    }
    v.port = it->get<int64_t>();
  }
  Get(j, "username", v.username);
  Get(j, "authType", v.auth_type);
  Get(j, "password", v.password);
  Get(j, "privateKey", v.private_key);
  Get(j, "passphrase", v.passphrase);
  Get(j, "groupId", v.group_id);
  Get(j, "jumpHost", v.jump_host);
  Get(j, "identityFile", v.identity_file);
  Get(j, "forwardAgent", v.forward_agent);
  Get(j, "remark", v.remark);
  // A missing or null tags leaves v.tags empty, which differs from an empty list. Only arrays get
  // past this check, and an array holding a non-text element still throws from get.
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, "tags 必须是列表", &j);
    v.tags = it->get<std::vector<std::string>>();
  }
  Get(j, "aiPolicy", v.ai_policy);
}

void to_json(nlohmann::json& j, const Group& v) {
  j = nlohmann::json{{"id", v.id},
                     {"name", v.name},
                     {"parentId", v.parent_id},
                     {"sortOrder", v.sort_order},
                     {"createdAt", TimeJson(v.created_at)}};
}

// Refuses non-objects as HostInput does. A createdAt that is missing or unparseable becomes the
// zero time.
void from_json(const nlohmann::json& j, Group& v) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "Group 必须是对象", &j);
  Get(j, "id", v.id);
  Get(j, "name", v.name);
  Get(j, "parentId", v.parent_id);
  Get(j, "sortOrder", v.sort_order);
  v.created_at = TimeFrom(j, "createdAt");
}

}  // namespace store
