#pragma once
// The shapes agents see: every tool's input and output record is described once here, and
// both its JSON Schema (inputSchema / outputSchema) and the check of incoming arguments are
// derived from that one description. Records accept no properties besides their own.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mcp {

using json = nlohmann::json;

enum class FieldType {
  kString,
  kInteger,
  kBoolean,
  kStringList,  // array of strings, or null
  kRecordList,  // array of records (items), or null
};

struct RecordDef;

struct FieldDef {
  std::string name;
  FieldType type = FieldType::kString;
  std::string description;  // empty: the schema carries none
  bool optional = false;
  const RecordDef* items = nullptr;  // kRecordList only
};

struct RecordDef {
  std::string name;
  std::vector<FieldDef> fields;
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
json SchemaOf(const RecordDef& rec);

// Checks a value against the record: an object, no unknown property, every required field
// present, each value of its type (integers also as whole-valued numbers). The error names
// the first offending field: "invalid arguments: ...".
core::Status Validate(const RecordDef& rec, const json& value);

// The records of the tool catalogue.
namespace records {
const RecordDef& Empty();
const RecordDef& TerminalInfo();
const RecordDef& HostInfo();
const RecordDef& ListTerminalsOut();
const RecordDef& GetActiveOut();
const RecordDef& FocusTerminalIn();
const RecordDef& FocusTerminalOut();
const RecordDef& ListHostsOut();
const RecordDef& OpenTerminalIn();
const RecordDef& OpenTerminalOut();
const RecordDef& ExecIn();
const RecordDef& ExecOut();
const RecordDef& SendKeysIn();
const RecordDef& ReadTerminalIn();
const RecordDef& ReadTerminalOut();
const RecordDef& CloseTerminalIn();
}  // namespace records

}  // namespace mcp
