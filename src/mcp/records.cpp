/*
 * Describes the agent tools' argument and result records as data, and turns each description into
 * a JSON Schema object or checks a parsed JSON value against it. Each record is a list of fields,
 * each with a name, a type, a description, an optional flag and, for record lists, a pointer to
 * the item record. SchemaOf and Validate read the same list, so the advertised schema and the
 * check agree. Record lists recurse through both functions, both forbid properties the record does
 * not name, and both let list fields be null.
 */
#include "mcp/records.h"

#include <fmt/format.h>

#include <cmath>

#include "core/json_bounded.h"

namespace mcp {

namespace {

// Maps one field to its schema. List kinds allow null as well as an array, matching CheckField,
// and a record list embeds the full schema of its item record.
json FieldSchema(const FieldDef& f) {
  json s;
  switch (f.type) {
    case FieldType::kString:
      s = {{"type", "string"}};
      break;
    case FieldType::kInteger:
      s = {{"type", "integer"}};
      break;
    case FieldType::kBoolean:
      s = {{"type", "boolean"}};
      break;
    case FieldType::kStringList:
      s = {{"type", json::array({"null", "array"})}, {"items", {{"type", "string"}}}};
      break;
    case FieldType::kRecordList:
      s = {{"type", json::array({"null", "array"})}, {"items", SchemaOf(*f.items)}};
      break;
  }
  // An empty description is left out, so fields such as isLocal carry only their type.
  if (!f.description.empty()) s["description"] = f.description;
  return s;
}

// Accepts JSON integers and floats with no fractional part: 30 and 30.0 pass, while 30.5, infinity
// and NaN fail. The value's range is not checked.
bool IsWholeNumber(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// where is the quoted field name, so a wrong timeoutSec gives: invalid arguments: "timeoutSec"
// must be an integer. Only list kinds accept null; an optional string that is present as null
// fails.
core::Status CheckField(const FieldDef& f, const json& v, const std::string& where) {
  auto wrong = [&](const char* want) {
    return core::Fail(fmt::format("invalid arguments: {} must be {}", where, want));
  };
  switch (f.type) {
    case FieldType::kString:
      if (!v.is_string()) return wrong("a string");
      break;
    case FieldType::kInteger:
      if (!IsWholeNumber(v)) return wrong("an integer");
      break;
    case FieldType::kBoolean:
      if (!v.is_boolean()) return wrong("a boolean");
      break;
    case FieldType::kStringList:
      if (v.is_null()) break;
      if (!v.is_array()) return wrong("an array of strings");
      for (const auto& item : v) {
        if (!item.is_string()) return wrong("an array of strings");
      }
      break;
    case FieldType::kRecordList:
      if (v.is_null()) break;
      if (!v.is_array()) return wrong("an array");
      // Each item is checked as a full record, and the first failure is returned unchanged, so its
      // message names the inner property without the list's name or the item's index.
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto st = Validate(*f.items, v[i]); !st) return st;
      }
      break;
  }
  return core::Ok();
}

}  // namespace

// Every field appears under properties. Only fields without the optional flag go into required,
// and required is omitted when empty, as for Empty(). additionalProperties is always false,
// matching the unknown-key pass in Validate.
json SchemaOf(const RecordDef& rec) {
  json props = json::object();
  json required = json::array();
  for (const auto& f : rec.fields) {
    props[f.name] = FieldSchema(f);
    if (!f.optional) required.push_back(f.name);
  }
  json s = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

// Fails on the first problem, in this order: not an object, then an unknown key, then fields in
// declaration order (missing or of the wrong type). A field that is present is type-checked even
// when it is optional.
core::Status Validate(const RecordDef& rec, const json& value) {
  if (!value.is_object()) return core::Fail("invalid arguments: expected an object");
  // Each key is found by a linear scan of the fields. An unknown key is shortened with
  // core::Utf8CutPrefix before it goes into the message, so a very long key cannot make the
  // message very long.
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    for (const auto& f : rec.fields) known = known || f.name == key;
    if (!known) {
      return core::Fail(fmt::format("invalid arguments: unexpected property \"{}\"",
                                    std::string(core::Utf8CutPrefix(key, 64))));
    }
  }
  for (const auto& f : rec.fields) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.optional) continue;
      return core::Fail(fmt::format("invalid arguments: missing required property \"{}\"", f.name));
    }
    if (auto st = CheckField(f, *it, "\"" + f.name + "\""); !st) return st;
  }
  return core::Ok();
}

namespace records {

// A record with no fields: its schema has no required list, and Validate accepts only an empty
// object.
const RecordDef& Empty() {
  static const RecordDef r{"empty", {}};
  return r;
}

// Each record lives in a function-local static, built once on first call with initialisation the
// language makes thread-safe, so the returned reference and pointers taken to it stay valid for
// the program's life.
const RecordDef& TerminalInfo() {
  static const RecordDef r{
      "terminalInfo",
      {
          {"sessionId", FieldType::kString,
           "target session id; pass to exec / send_keys / read_terminal / close_terminal"},
          {"hostId", FieldType::kString,
           "host id of this session; matches list_hosts hostId. Empty for local terminals."},
          {"host", FieldType::kString, "host display name"},
          {"type", FieldType::kString, "'ssh' or 'local'"},
          {"isLocal", FieldType::kBoolean, ""},
          {"isActive", FieldType::kBoolean,
           "true if this is the tab the user is currently looking at. For 'act on the current "
           "host' intents, prefer the session with isActive=true. There is at most ONE active "
           "session at a time."},
          {"shared", FieldType::kBoolean,
           "true if the user shared this tab with agents. You may read_terminal, send_keys and "
           "close_terminal only on shared tabs and on terminals you opened with open_terminal; "
           "exec on any other tab waits for the user's approval."},
          {"openedByAgent", FieldType::kBoolean, "true if an agent opened it with open_terminal"},
      }};
  return r;
}

// port is an integer field, so Validate takes 22 or 22.0 but not "22"; tags may be null or an
// array of strings.
const RecordDef& HostInfo() {
  static const RecordDef r{
      "hostInfo",
      {
          {"hostId", FieldType::kString,
           "REQUIRED identifier to pass to open_terminal (kind=ssh). MUST be the exact value "
           "returned by list_hosts \xE2\x80\x94 do NOT use name/address/port."},
          {"name", FieldType::kString, "human-readable hostname label"},
          {"address", FieldType::kString, "IP or hostname (for display only)"},
          {"port", FieldType::kInteger, "SSH port (for display only)"},
          {"username", FieldType::kString, "SSH login username (for display only)"},
          {"type", FieldType::kString, "always 'ssh' for saved hosts"},
          {"groupId", FieldType::kString, "group id this host belongs to (empty = no group)"},
          {"tags", FieldType::kStringList,
           "free-form tags for disambiguating hosts with the same name"},
          {"remark", FieldType::kString, "user note for this host"},
      }};
  return r;
}

// terminals is a required record list whose items are described and checked by TerminalInfo(); the
// false entry keeps it required. Building this record first builds TerminalInfo's.
const RecordDef& ListTerminalsOut() {
  static const RecordDef r{"listTerminalsOut",
                           {
                               {"activeSessionId", FieldType::kString,
                                "sessionId the user is currently looking at; empty if none"},
                               {"terminals", FieldType::kRecordList, "", false, &TerminalInfo()},
                           }};
  return r;
}

const RecordDef& GetActiveOut() {
  static const RecordDef r{
      "getActiveOut",
      {
          {"sessionId", FieldType::kString, "active session id; empty if no tab is active"},
          {"hostId", FieldType::kString,
           "host id of the active session; empty for local or no active"},
          {"host", FieldType::kString, "host display name"},
          {"type", FieldType::kString, "'ssh' or 'local' or empty"},
          {"isLocal", FieldType::kBoolean, ""},
      }};
  return r;
}

// Only hostId is optional; sessionId must be present.
const RecordDef& FocusTerminalIn() {
  static const RecordDef r{
      "focusTerminalIn",
      {
          {"sessionId", FieldType::kString, "REQUIRED. sessionId from list_terminals to focus."},
          {"hostId", FieldType::kString,
           "optional guard. When set, focus only succeeds if the session belongs to this hostId. "
           "Use to avoid acting on the wrong host when names/addresses are ambiguous.",
           true},
      }};
  return r;
}

const RecordDef& FocusTerminalOut() {
  static const RecordDef r{
      "focusTerminalOut",
      {
          {"sessionId", FieldType::kString, ""},
          {"hostId", FieldType::kString, ""},
          {"host", FieldType::kString, ""},
          {"focused", FieldType::kBoolean, "true if the front-end acknowledged the focus change"},
      }};
  return r;
}

const RecordDef& ListHostsOut() {
  static const RecordDef r{"listHostsOut",
                           {
                               {"hosts", FieldType::kRecordList,
                                "all saved SSH hosts, in user-defined order", false, &HostInfo()},
                           }};
  return r;
}

// Neither kind nor hostId carries the optional flag, so Validate requires both keys even for a
// local terminal; only shell may be left out.
const RecordDef& OpenTerminalIn() {
  static const RecordDef r{
      "openTerminalIn",
      {
          {"kind", FieldType::kString,
           "required. Either 'local' (or empty) to open a local shell, or 'ssh' to connect to a "
           "saved host."},
          {"hostId", FieldType::kString,
           "REQUIRED when kind='ssh'. MUST be the exact hostId string returned by list_hosts "
           "\xE2\x80\x94 do NOT pass name/address/port. Ignored when kind='local'."},
          {"shell", FieldType::kString,
           "optional shell id for kind='local' (e.g. 'bash', 'powershell'). Empty uses the "
           "default shell. Ignored when kind='ssh'.",
           true},
      }};
  return r;
}

const RecordDef& OpenTerminalOut() {
  static const RecordDef r{"openTerminalOut",
                           {
                               {"sessionId", FieldType::kString, ""},
                               {"host", FieldType::kString, ""},
                           }};
  return r;
}

// timeoutSec may be left out. When it is present, Validate checks only that it is a whole number,
// so the default and limit in its description are not applied by this record.
const RecordDef& ExecIn() {
  static const RecordDef r{
      "execIn",
      {
          {"sessionId", FieldType::kString,
           "target terminal session (from list_terminals or open_terminal)"},
          {"command", FieldType::kString, "the shell command to run"},
          {"timeoutSec", FieldType::kInteger,
           "max seconds to wait for output to settle (default 30, max 300)", true},
      }};
  return r;
}

const RecordDef& ExecOut() {
  static const RecordDef r{"execOut",
                           {
                               {"output", FieldType::kString, ""},
                               {"userInputNeeded", FieldType::kBoolean, ""},
                               {"risk", FieldType::kString, ""},
                           }};
  return r;
}

// Both fields are required; data is checked only as a string.
const RecordDef& SendKeysIn() {
  static const RecordDef r{
      "sendKeysIn",
      {
          {"sessionId", FieldType::kString, ""},
          {"data", FieldType::kString,
           "raw bytes to write to the PTY; append \\n or \\r to submit a line. Use for answering "
           "prompts."},
      }};
  return r;
}

// maxBytes is optional and, when present, only needs to be a whole number.
const RecordDef& ReadTerminalIn() {
  static const RecordDef r{
      "readTerminalIn",
      {
          {"sessionId", FieldType::kString, ""},
          {"maxBytes", FieldType::kInteger, "tail size to return (default 4000)", true},
      }};
  return r;
}

const RecordDef& ReadTerminalOut() {
  static const RecordDef r{"readTerminalOut", {{"output", FieldType::kString, ""}}};
  return r;
}

// A single required sessionId; any other key is refused.
const RecordDef& CloseTerminalIn() {
  static const RecordDef r{"closeTerminalIn", {{"sessionId", FieldType::kString, ""}}};
  return r;
}

}  // namespace records

}  // namespace mcp
