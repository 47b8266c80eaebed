#pragma once
// The tools outside agents call, in the order they are listed: list_terminals,
// get_active_session, focus_terminal, list_hosts, open_terminal, exec, send_keys,
// read_terminal, close_terminal. Each has its description (shown to the agent's model, so
// part of the contract), its input record, its output record when it has one, and a handler.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/emitter.h"
#include "connection/session_manager.h"
#include "core/context.h"
#include "mcp/orchestrator.h"
#include "mcp/records.h"

namespace mcp {

struct ToolResult {
  std::string text;
  json structured;  // null: none
  bool is_error = false;
};

// What a running call may tell its client before it answers.
using ProgressFn = std::function<void(std::string_view message)>;

struct Tool {
  std::string name;
  std::string description;
  const RecordDef* input = nullptr;
  const RecordDef* output = nullptr;  // null: no structured result
  bool long_running = false;          // may take minutes: answered as an event stream
  std::function<ToolResult(const core::Context&, const json& args, const ProgressFn&)> handler;
};

// The entry of tools/list: name, description, inputSchema and, when set, outputSchema.
json Describe(const Tool& t);

// Validates the arguments against the tool's input record, then runs it. A handler error
// becomes a result flagged as an error whose text is the message.
ToolResult CallTool(const Tool& t, const core::Context& ctx, const json& args,
                    const ProgressFn& progress);

struct ToolTimings {
  std::chrono::milliseconds ready_delay{300};
  std::chrono::milliseconds settle_idle{600};
  std::chrono::milliseconds settle_limit{4000};
};

std::vector<Tool> BuildTools(connection::Manager& mgr, bridge::Emitter* emitter, Orchestrator& orch,
                             ToolTimings timings = {});

// "\r" -> the two characters \r, "\n" -> \n; past 40 bytes cut (on a character boundary)
// and "…" appended.
std::string KeyPreview(std::string_view data);
// Go's %q of a string: double-quoted, with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace mcp
